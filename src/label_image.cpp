#include "label_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QList>

#include <cstring>

namespace {

// Every real label decodes; a small file whose header asks for more is refused
// before anything is allocated, since each pixel is then converted, drawn and
// encoded several times over. The decoder's own bound, for formats whose size
// is known only while decoding: the largest allowed image in the widest pixels
// Qt decodes into (16-bit RGBA, 8 bytes), so every image within the pixel
// bound decodes.
constexpr int IMAGE_ALLOCATION_LIMIT_MB = int((MAX_IMAGE_PIXELS * 8 + (1 << 20) - 1) >> 20);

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

// Each scan makes the decoder go over the whole image again, so a small file
// repeating one tiny scan thousands of times would hold the main thread for
// minutes.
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

bool too_large(const QSize& size, QString* error)
{
    if (!size.isValid() || static_cast<qint64>(size.width()) * size.height() <= MAX_IMAGE_PIXELS)
        return false;
    *error = QStringLiteral("image too large: %1 x %2 pixels").arg(size.width()).arg(size.height());
    return true;
}

} // namespace

bool decode_label_image(const QByteArray& bytes, QImage* image, QString* error)
{
    if (!png_chunks_fit(bytes)) {
        *error = QStringLiteral("cannot decode the image: a PNG chunk claims more bytes than the image has");
        return false;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer);
    if (!format.isEmpty() && !LABEL_FORMATS.contains(format)) {
        *error = QStringLiteral("unsupported image format: %1 (a label comes as PNG, JPEG, BMP or GIF)")
                     .arg(QString::fromLatin1(format));
        return false;
    }
    if (format == "jpeg") {
        const int scans = jpeg_scan_count(bytes);
        if (scans > MAX_JPEG_SCANS) {
            *error = QStringLiteral("too many JPEG scans: %1 (at most %2)").arg(scans).arg(MAX_JPEG_SCANS);
            return false;
        }
    }
    // Process-wide in Qt; the tray's small icons are far below it.
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    QImageReader reader(&buffer);   // unknown content: the reader says so
    if (!format.isEmpty())
        reader.setFormat(format);   // the one recognised above, and no other plugin
    if (too_large(reader.size(), error))
        return false;
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        *error = QStringLiteral("cannot decode the image: %1").arg(reader.errorString());
        return false;
    }
    if (too_large(decoded.size(), error))   // a header that did not tell, or told less
        return false;
    *image = std::move(decoded);
    return true;
}
