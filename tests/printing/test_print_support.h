#pragma once
// Helpers shared by the printing tests: label images in several encodings,
// hand-made files the Qt writers cannot make, and the stub commands on PATH.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>

namespace print_test {

// A label-like picture: four solid quadrants (black, white, red, blue) so
// every format, JPEG included, keeps recognisable colours.
inline QImage quadrants(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2;
            const bool bottom = y >= h / 2;
            QRgb c = !right && !bottom ? qRgb(0, 0, 0)
                : right && !bottom     ? qRgb(255, 255, 255)
                : !right && bottom     ? qRgb(255, 0, 0)
                                       : qRgb(0, 0, 255);
            img.setPixel(x, y, c);
        }
    }
    return img;
}

inline QByteArray encode(const QImage& image, const char* format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        qFatal("cannot encode test image as %s", format);
    return bytes;
}

inline std::string b64(const QByteArray& bytes)
{
    return bytes.toBase64().toStdString();
}

inline std::uint32_t crc32(const QByteArray& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void append_be32(QByteArray* out, std::uint32_t v)
{
    out->append(char(v >> 24));
    out->append(char(v >> 16));
    out->append(char(v >> 8));
    out->append(char(v));
}

// A few dozen bytes that claim a width x height RGBA picture: the header of a
// decompression bomb.
inline QByteArray png_header_only(std::uint32_t width, std::uint32_t height)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr("IHDR");
    append_be32(&ihdr, width);
    append_be32(&ihdr, height);
    ihdr.append(char(8));   // bit depth
    ihdr.append(char(6));   // RGBA
    ihdr.append(char(0));
    ihdr.append(char(0));
    ihdr.append(char(0));
    append_be32(&png, 13);
    png.append(ihdr);
    append_be32(&png, crc32(ihdr));
    // An image-data chunk (an empty zlib stream) so the header reads as complete.
    QByteArray idat("IDAT");
    idat.append(QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    append_be32(&png, 8);
    png.append(idat);
    append_be32(&png, crc32(idat));
    QByteArray iend("IEND");
    append_be32(&png, 0);
    png.append(iend);
    append_be32(&png, crc32(iend));
    return png;
}

// GIF has no Qt writer: a minimal GIF89a encoder with an uncompressed LZW
// stream (a clear code often enough that the code width stays at 9 bits).
inline QByteArray gif(const QImage& source)
{
    const QImage img = source.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    QByteArray out("GIF89a");
    auto le16 = [&](int v) {
        out.append(char(v & 0xFF));
        out.append(char((v >> 8) & 0xFF));
    };
    le16(img.width());
    le16(img.height());
    out.append(char(0xF7));   // global colour table of 256 entries
    out.append(char(0));
    out.append(char(0));
    const QVector<QRgb> table = img.colorTable();
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < table.size() ? table.at(i) : qRgb(0, 0, 0);
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    out.append(',');
    le16(0);
    le16(0);
    le16(img.width());
    le16(img.height());
    out.append(char(0));
    out.append(char(8));   // minimum code size

    QByteArray data;
    std::uint32_t bits = 0;
    int nbits = 0;
    auto put = [&](int code) {
        bits |= std::uint32_t(code) << nbits;
        nbits += 9;
        while (nbits >= 8) {
            data.append(char(bits & 0xFF));
            bits >>= 8;
            nbits -= 8;
        }
    };
    int since_clear = 0;
    put(256);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (since_clear == 100) {
                put(256);
                since_clear = 0;
            }
            put(img.pixelIndex(x, y));
            ++since_clear;
        }
    }
    put(257);
    if (nbits > 0)
        data.append(char(bits & 0xFF));
    for (int i = 0; i < data.size(); i += 255) {
        const QByteArray block = data.mid(i, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    out.append(';');
    return out;
}

// The stub commands (tests/stubs) copied into a scratch bin folder, which
// goes first on this process's PATH while alive, so nothing real is started.
class StubPath {
public:
    // with_stubs false: an empty folder stands alone on PATH (commands missing).
    explicit StubPath(bool with_stubs = true)
        : _old_path(qgetenv("PATH"))
    {
        const QString bin = _dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        if (with_stubs) {
            for (const char* name : {"xdg-open", "lpstat"}) {
                const QString from = QStringLiteral(ZELVIK_TEST_SOURCE_DIR "/stubs/") + QLatin1String(name);
                const QString to = bin + QLatin1Char('/') + QLatin1String(name);
                if (!QFile::copy(from, to))
                    qFatal("cannot copy stub %s", name);
                QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            }
            qputenv("PATH", bin.toLocal8Bit() + ':' + _old_path);
        } else {
            qputenv("PATH", bin.toLocal8Bit());
        }
        qputenv("ZELVIK_XDG_OPEN_LOG", opener_log().toLocal8Bit());
    }
    ~StubPath()
    {
        qputenv("PATH", _old_path);
        qunsetenv("ZELVIK_XDG_OPEN_LOG");
    }
    QString dir() const { return _dir.path(); }
    QString opener_log() const { return _dir.filePath(QStringLiteral("xdg-open.log")); }
    // What the opener stub recorded: argument count, then the arguments.
    QStringList opener_call() const
    {
        QFile f(opener_log());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QString text = QString::fromUtf8(f.readAll());
        text.chop(1);
        return text.split(QLatin1Char('\n'));
    }

private:
    QTemporaryDir _dir;
    QByteArray _old_path;
};

} // namespace print_test
