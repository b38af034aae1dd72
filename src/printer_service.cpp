#include "printer_service.h"

#include "os/console.h"
#include "os/desktop.h"
#include "os/files.h"
#include "os/platform.h"
#include "print_windows.h"

#include <QBuffer>
#include <QImageReader>
#include <QProcess>
#include <QStringDecoder>

#include <cstring>
#include <exception>

namespace {

const QString LINUX_FALLBACK_PRINTER = QStringLiteral("Linux_Virtual_Preview");

// A 58 x 40 mm label is about 460 x 320 pixels at 203 dpi and 2740 x 1890
// (5.2 million) at 1200 dpi, twice the finest label printer's resolution.
// Every real label decodes; a small file whose header asks for more is refused
// before anything is allocated, since each pixel is then converted, drawn and
// encoded several times over.
constexpr qint64 MAX_IMAGE_PIXELS = 6000000;
// The decoder's own bound, for formats whose size is known only while
// decoding: the largest allowed image in the widest pixels Qt decodes into
// (16-bit RGBA, 8 bytes), so every image within the pixel bound decodes.
constexpr int IMAGE_ALLOCATION_LIMIT_MB = int((MAX_IMAGE_PIXELS * 8 + (1 << 20) - 1) >> 20);

void line(const QString& text)
{
    console_line(QStringLiteral("[PrinterService] ").append(text).toStdString());
}

struct PrintFailure {
    QString description;
};

int base64_value(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

// The PNG decoder allocates what a chunk's length field claims before it
// reads the chunk, so a few hundred bytes could make it ask for a gigabyte. A
// chunk of a whole file never claims more bytes than the file has left.
bool png_chunks_fit(const QByteArray& bytes)
{
    static const QByteArray SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.startsWith(SIGNATURE))
        return true;   // not a PNG
    qint64 pos = SIGNATURE.size();
    const qint64 size = bytes.size();
    while (pos + 8 <= size) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + pos);
        const qint64 length = (qint64(p[0]) << 24) | (qint64(p[1]) << 16) | (qint64(p[2]) << 8) | qint64(p[3]);
        // The decoder allocates the data before it reads it: refused when
        // the data itself cannot be in what is left after length and type.
        // A missing checksum makes it allocate nothing more.
        if (length > size - pos - 8)
            return false;
        if (std::memcmp(p + 4, "IEND", 4) == 0)
            break;
        pos += 12 + length;
    }
    return true;
}

// Scans (start-of-scan markers) a JPEG may hold. A progressive label has
// about ten; each scan makes the decoder go over the whole image again, so a
// small file repeating one tiny scan thousands of times would hold the main
// thread for minutes.
constexpr int MAX_JPEG_SCANS = 100;

int jpeg_scan_count(const QByteArray& bytes)
{
    // Outside the markers 0xFF is always followed by 0x00 (stuffing) or a
    // restart marker, so FF DA is a start of scan (or lies in a segment's
    // payload, which only over-counts).
    int scans = 0;
    for (qsizetype i = bytes.indexOf("\xff\xda"); i >= 0; i = bytes.indexOf("\xff\xda", i + 2))
        ++scans;
    return scans;
}

// The formats a label comes in: raster images whose decoding work follows
// their size. Vector and document formats (SVG, where its plugin is
// installed, can nest without end) and the text formats are refused.
const QList<QByteArray> LABEL_FORMATS = {"png", "jpeg", "bmp", "gif"};

QImage decode_image(const QByteArray& bytes)
{
    if (!png_chunks_fit(bytes))
        throw PrintFailure{QStringLiteral("cannot decode the image: a PNG chunk claims more bytes than the image has")};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer);
    if (!format.isEmpty() && !LABEL_FORMATS.contains(format))
        throw PrintFailure{QStringLiteral("unsupported image format: %1 (a label comes as PNG, JPEG, BMP or GIF)")
                               .arg(QString::fromLatin1(format))};
    if (format == "jpeg") {
        const int scans = jpeg_scan_count(bytes);
        if (scans > MAX_JPEG_SCANS)
            throw PrintFailure{QStringLiteral("too many JPEG scans: %1 (at most %2)").arg(scans).arg(MAX_JPEG_SCANS)};
    }
    // Process-wide in Qt; the tray's small icons are far below it.
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    QImageReader reader(&buffer);   // unknown content: the reader says so
    if (!format.isEmpty())
        reader.setFormat(format);   // the one recognised above, and no other plugin
    auto refuse_if_too_large = [](const QSize& size) {
        if (size.isValid() && static_cast<qint64>(size.width()) * size.height() > MAX_IMAGE_PIXELS)
            throw PrintFailure{QStringLiteral("image too large: %1 x %2 pixels").arg(size.width()).arg(size.height())};
    };
    refuse_if_too_large(reader.size());
    QImage image = reader.read();
    if (image.isNull())
        throw PrintFailure{QStringLiteral("cannot decode the image: %1").arg(reader.errorString())};
    refuse_if_too_large(image.size());   // a header that did not tell, or told less
    return image;
}

// GDI ignores alpha and a thermal printer prints what it sees as black, so
// transparent pixels are laid on white paper first.
// Laying a pixel over white changes nothing where it is opaque, so an image
// without alpha is only converted.
Dib to_dib(const QImage& image)
{
    const bool has_alpha = image.hasAlphaChannel();
    const QImage argb = image.convertToFormat(has_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (argb.isNull())
        throw PrintFailure{QStringLiteral("cannot convert the image to a bitmap")};
    Dib dib;
    dib.width = argb.width();
    dib.height = argb.height();
    dib.pixels.resize(static_cast<size_t>(dib.width) * static_cast<size_t>(dib.height));
    auto over_white = [](int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; };
    for (int y = 0; y < dib.height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        std::uint32_t* out = dib.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(dib.width);
        if (!has_alpha) {
            for (int x = 0; x < dib.width; ++x)
                out[x] = row[x] & 0x00FFFFFFu;
            continue;
        }
        for (int x = 0; x < dib.width; ++x) {
            const QRgb p = row[x];
            const int a = qAlpha(p);
            out[x] = (std::uint32_t(over_white(qRed(p), a)) << 16) | (std::uint32_t(over_white(qGreen(p), a)) << 8)
                     | std::uint32_t(over_white(qBlue(p), a));
        }
    }
    return dib;
}

} // namespace

namespace {

// The decoder over any run of character codes: UTF-16 units of a QString, or
// the bytes of the UTF-8 text a print request carries. Up to the first
// non-ASCII character both runs hold the same codes at the same positions,
// so both give the same bytes and the same error text.
template <class Char>
bool decode_base64_run(const Char* text, qsizetype size, QByteArray* out, QString* error)
{
    // Groups of four alphabet characters; the last group may be completed by
    // "=" ("xx==" or "xxx="). Wrong padding: a group with a single data
    // character, a short last group without its "=", more "=" than the group
    // needs, "=" in a full group, and data after "=".
    QByteArray bytes;
    bytes.reserve(size * 3 / 4 + 3);
    quint32 acc = 0;
    int in_group = 0;    // data characters of the current group
    int padding = 0;     // "=" seen so far
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<char16_t>(text[i]);
        if (c > 0x7F) {
            *error = QStringLiteral("invalid Base64: non-ASCII character at position %1").arg(i);
            return false;
        }
        if (c == u'=') {
            ++padding;
            if (in_group < 2 || in_group + padding > 4) {
                *error = QStringLiteral("invalid Base64: wrong padding at position %1").arg(i);
                return false;
            }
            continue;
        }
        const int v = base64_value(c);
        if (v < 0)
            continue;   // line breaks, blanks and other characters outside the alphabet
        if (padding > 0) {
            *error = QStringLiteral("invalid Base64: data after padding at position %1").arg(i);
            return false;
        }
        acc = (acc << 6) | quint32(v);
        if (++in_group == 4) {
            bytes.append(char((acc >> 16) & 0xFF));
            bytes.append(char((acc >> 8) & 0xFF));
            bytes.append(char(acc & 0xFF));
            acc = 0;
            in_group = 0;
        }
    }
    if (in_group != 0) {
        if (in_group + padding != 4) {
            *error = in_group == 1 || padding > 0
                ? QStringLiteral("invalid Base64: wrong padding")
                : QStringLiteral("invalid Base64: incomplete last group (%1 characters)").arg(in_group);
            return false;
        }
        if (in_group == 2) {
            bytes.append(char((acc >> 4) & 0xFF));
        } else {
            bytes.append(char((acc >> 10) & 0xFF));
            bytes.append(char((acc >> 2) & 0xFF));
        }
    } else if (padding > 0) {
        *error = QStringLiteral("invalid Base64: wrong padding");
        return false;
    }
    *out = bytes;
    return true;
}

} // namespace

bool decode_base64_strict(const QString& text, QByteArray* out, QString* error)
{
    return decode_base64_run(text.utf16(), text.size(), out, error);
}

QString PrinterService::get_default_printer()
{
    if (os_name() != "Windows")
        return {};
    return QString::fromStdString(windows_default_printer());
}

QStringList PrinterService::get_printers()
{
    const std::string os = os_name();
    QStringList names;
    if (os == "Windows") {
        for (const std::string& name : windows_printers())
            names << QString::fromStdString(name);
        return names;
    }
    if (os != "Linux")
        return names;

    try {
        const int timeout_ms = current_desktop().lpstat_timeout_ms();
        QProcess lpstat;
        lpstat.setStandardInputFile(QProcess::nullDevice());
        lpstat.start(QStringLiteral("lpstat"), {QStringLiteral("-a")});
        if (!lpstat.waitForStarted(timeout_ms)) {
            line(QStringLiteral("Ошибка получения принтеров Linux: %1").arg(lpstat.errorString()));
        } else if (!lpstat.waitForFinished(timeout_ms)) {
            lpstat.kill();
            lpstat.waitForFinished(-1);
            line(QStringLiteral("Ошибка получения принтеров Linux: lpstat did not finish within %1 ms").arg(timeout_ms));
        } else if (lpstat.exitStatus() == QProcess::NormalExit && lpstat.exitCode() == 0) {
            lpstat.readAllStandardError();   // captured and thrown away
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString output = utf8.decode(lpstat.readAllStandardOutput());
            if (utf8.hasError()) {
                line(QStringLiteral("Ошибка получения принтеров Linux: lpstat output is not valid UTF-8"));
            } else {
                for (const QString& row : output.split(QLatin1Char('\n'))) {
                    const QStringList words = row.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
                    if (!words.isEmpty())
                        names << words.first();
                }
            }
        }
    } catch (const std::exception& e) {
        line(QStringLiteral("Ошибка получения принтеров Linux: %1").arg(QString::fromUtf8(e.what())));
    }
    if (names.isEmpty())
        names << LINUX_FALLBACK_PRINTER;
    return names;
}

bool PrinterService::print_image_base64(const Json& b64_data, const Json& printer_name, const Json& copies,
                                        QString* not_ready)
{
    QImage image;
    std::string os;
    try {
        if (!b64_data.is_string())
            throw PrintFailure{QStringLiteral("the image is not Base64 text but %1").arg(QString::fromUtf8(b64_data.type_name()))};
        QByteArray bytes;
        QString error;
        // Decoded straight from the request's UTF-8 text: no copy, no UTF-16 form.
        const std::string& text = b64_data.get_ref<const std::string&>();
        if (!decode_base64_run(reinterpret_cast<const unsigned char*>(text.data()), qsizetype(text.size()), &bytes, &error))
            throw PrintFailure{error};
        image = decode_image(bytes);
        os = os_name();
        if (os != "Windows" && os != "Linux") {
            line(QStringLiteral("Платформа %1 не поддерживается.").arg(QString::fromStdString(os)));
            return false;
        }
    } catch (const PrintFailure& f) {
        line(QStringLiteral("Ошибка подготовки к печати: %1").arg(f.description));
        return false;
    } catch (const std::exception& e) {
        line(QStringLiteral("Ошибка подготовки к печати: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    if (os == "Windows")
        return _print_windows(image, printer_name, copies, not_ready);
    return _print_linux(image);
}

bool PrinterService::_print_windows(const QImage& image, const Json& printer_name, const Json& copies,
                                    QString* not_ready)
{
    Dib dib;
    try {
        dib = to_dib(image);
    } catch (const PrintFailure& f) {
        line(QStringLiteral("Ошибка печати на Windows: %1").arg(f.description));
        return false;
    } catch (const std::exception& e) {
        line(QStringLiteral("Ошибка печати на Windows: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    std::string problem;
    const bool printed = print_windows_dib(dib, printer_name, copies, &problem);
    if (not_ready)
        *not_ready = QString::fromStdString(problem);
    return printed;
}

bool PrinterService::_print_linux(const QImage& image)
{
    Desktop& desktop = current_desktop();
    const QString path = QString::fromStdString(desktop.preview_path());
    try {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            throw PrintFailure{QStringLiteral("cannot encode the image as PNG")};
        std::string error;
        if (!write_file_no_follow(path.toStdString(), png.toStdString(), &error))
            throw PrintFailure{QString::fromStdString(error)};
        line(QStringLiteral("Тестовый файл сохранен: %1").arg(path));
        // Started directly (no shell), not waited for; collected later.
        if (!desktop.start_detached("xdg-open", {path.toStdString()}, &error))
            throw PrintFailure{QString::fromStdString(error)};
        return true;
    } catch (const PrintFailure& f) {
        line(QStringLiteral("Ошибка вызова xdg-open в Linux: %1").arg(f.description));
    } catch (const std::exception& e) {
        line(QStringLiteral("Ошибка вызова xdg-open в Linux: %1").arg(QString::fromUtf8(e.what())));
    }
    return false;
}
