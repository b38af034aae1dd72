#include "label_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QList>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Every real label decodes; a small file whose header asks for more is refused
// before anything is allocated, since each pixel is then converted, drawn and
// encoded several times over. The decoder's own bound, for formats whose size
// is known only while decoding: the largest allowed image in the widest pixels
// Qt decodes into (16-bit RGBA, 8 bytes), so every image within the pixel
// bound decodes.
constexpr int IMAGE_ALLOCATION_LIMIT_MB = int((MAX_IMAGE_PIXELS * 8 + (1 << 20) - 1) >> 20);

// Chunks a label never needs whose content the PNG decoder inflates: each
// compressed one may inflate to 8 MB, and a message holds hundreds of them.
bool is_text_chunk(const unsigned char* type)
{
    return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

// The PNG decoder allocates what a chunk's length field claims before it
// reads the chunk, so a few hundred bytes could make it ask for a gigabyte. A
// chunk of a whole file never claims more bytes than the file has left.
// *kept is the file without its text chunks (the same bytes when it has
// none): skipped rather than refused, so such a label still prints.
bool png_chunks_fit(const QByteArray& bytes, QByteArray* kept)
{
    static const QByteArray SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    *kept = bytes;
    if (!bytes.startsWith(SIGNATURE))
        return true;   // not a PNG
    QByteArray without_text;
    qint64 copied = 0;   // bytes before this offset are in without_text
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
        if (is_text_chunk(p + 4)) {
            without_text.append(bytes.constData() + copied, pos - copied);
            copied = std::min(size, pos + 12 + length);
        }
        if (std::memcmp(p + 4, "IEND", 4) == 0)
            break;
        pos += 12 + length;
    }
    if (copied > 0) {
        without_text.append(bytes.constData() + copied, size - copied);
        *kept = without_text;
    }
    return true;
}

// What decoding a JPEG will cost, read from its markers.
struct JpegWork {
    int scans = 0;
    qint64 blocks = 0;        // 8 x 8 blocks of all scans together
    bool arithmetic = false;  // decoded many times slower than Huffman coding
};

// Walks the markers as the decoder does: a segment by its length, a scan's
// entropy-coded data up to the next 0xFF that is neither stuffing (0x00) nor
// a restart marker. Each scan covers every block of its components.
JpegWork jpeg_work(const QByteArray& bytes)
{
    struct Component {
        int id, h, v;
    };
    std::vector<Component> components;
    qint64 width = 0, height = 0;
    int h_max = 1, v_max = 1;
    JpegWork work;
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 size = bytes.size();
    qint64 pos = 2;   // after the start of image
    while (pos < size) {
        const void* ff = std::memchr(d + pos, 0xFF, std::size_t(size - pos));
        if (!ff)
            break;
        pos = static_cast<const unsigned char*>(ff) - d;
        while (pos < size && d[pos] == 0xFF)   // fill bytes
            ++pos;
        if (pos >= size)
            break;
        const unsigned marker = d[pos++];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;   // no segment follows
        if (marker == 0xD9 || pos + 2 > size)
            break;
        const qint64 length = std::max<qint64>(2, (qint64(d[pos]) << 8) | d[pos + 1]);
        const unsigned char* seg = d + pos + 2;
        const qint64 have = std::min(length, size - pos) - 2;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && marker >= 0xC9)
            work.arithmetic = true;
        if (frame && components.empty() && have >= 6) {
            height = (qint64(seg[1]) << 8) | seg[2];
            width = (qint64(seg[3]) << 8) | seg[4];
            for (int i = 0; i < seg[5] && 6 + 3 * i + 3 <= have; ++i) {
                const unsigned char* c = seg + 6 + 3 * i;
                components.push_back({c[0], std::max(1, c[1] >> 4), std::max(1, c[1] & 15)});
                h_max = std::max(h_max, components.back().h);
                v_max = std::max(v_max, components.back().v);
            }
        }
        if (marker == 0xDA) {
            ++work.scans;
            for (int i = 0; have >= 1 && i < seg[0] && 1 + 2 * i < have; ++i) {
                for (const Component& c : components) {
                    if (c.id == seg[1 + 2 * i])
                        work.blocks += ((width * c.h + 8 * h_max - 1) / (8 * h_max))
                                       * ((height * c.v + 8 * v_max - 1) / (8 * v_max));
                }
            }
        }
        pos += length;
        if (marker == 0xDA) {   // the entropy-coded data
            while (pos + 1 < size) {
                const void* next = std::memchr(d + pos, 0xFF, std::size_t(size - pos - 1));
                if (!next) {
                    pos = size;
                    break;
                }
                pos = static_cast<const unsigned char*>(next) - d;
                const unsigned char after = d[pos + 1];
                if (after != 0x00 && !(after >= 0xD0 && after <= 0xD7))
                    break;
                pos += 2;
            }
        }
    }
    return work;
}

// The formats a label comes in: raster images whose decoding work follows
// their size. Vector and document formats (SVG, where its plugin is
// installed, can nest without end) and the text formats are refused.
const QList<QByteArray> LABEL_FORMATS = {"png", "jpeg", "bmp", "gif"};

// An uncompressed BMP whose pixel rows end before the header says they do:
// Qt's reader stops at the end of the data and hands back the image with the
// rest of its rows never written (whatever the memory held), so the label
// would print differently from one decode to the next. The bytes the rows
// need, or 0 when the header does not say (RLE, short or odd headers).
qint64 bmp_pixel_bytes(const QByteArray& bytes)
{
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto u32 = [d](int at) { return quint32(d[at]) | quint32(d[at + 1]) << 8 | quint32(d[at + 2]) << 16 | quint32(d[at + 3]) << 24; };
    const auto u16 = [d](int at) { return quint32(d[at]) | quint32(d[at + 1]) << 8; };
    if (bytes.size() < 26 || d[0] != 'B' || d[1] != 'M')
        return 0;
    const quint32 offset = u32(10), header = u32(14);
    qint64 width = 0, height = 0;
    quint32 bits = 0, compression = 0;
    if (header == 12) {   // the OS/2 core header
        width = u16(18);
        height = u16(20);
        bits = u16(24);
    } else if (header >= 40 && bytes.size() >= 34) {
        width = qint32(u32(18));
        height = qint32(u32(22));
        bits = u16(28);
        compression = u32(30);
    } else {
        return 0;
    }
    if (compression != 0 && compression != 3)   // RLE: no fixed size
        return 0;
    if (width <= 0 || height == 0 || bits == 0 || bits > 32)
        return 0;
    const qint64 stride = (width * bits + 31) / 32 * 4;
    return qint64(offset) + stride * qAbs(height);
}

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
    QByteArray kept;
    if (!png_chunks_fit(bytes, &kept)) {
        *error = QStringLiteral("cannot decode the image: a PNG chunk claims more bytes than the image has");
        return false;
    }
    QBuffer buffer;
    buffer.setData(kept);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buffer);
    if (!format.isEmpty() && !LABEL_FORMATS.contains(format)) {
        *error = QStringLiteral("unsupported image format: %1 (a label comes as PNG, JPEG, BMP or GIF)")
                     .arg(QString::fromLatin1(format));
        return false;
    }
    // Process-wide in Qt; the tray's small icons are far below it.
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    QImageReader reader(&buffer);   // unknown content: the reader says so
    if (!format.isEmpty())
        reader.setFormat(format);   // the one recognised above, and no other plugin
    if (too_large(reader.size(), error))
        return false;
    if (format == "bmp") {
        const qint64 need = bmp_pixel_bytes(kept);
        if (need > kept.size()) {
            *error = QStringLiteral("the BMP image is cut short: its pixels need %1 bytes, it has %2")
                         .arg(need).arg(kept.size());
            return false;
        }
    }
    if (format == "jpeg") {
        const JpegWork work = jpeg_work(kept);
        if (work.arithmetic) {
            *error = QStringLiteral("arithmetic-coded JPEG is not accepted (a label comes Huffman-coded)");
            return false;
        }
        if (work.scans > MAX_JPEG_SCANS) {
            *error = QStringLiteral("too many JPEG scans: %1 (at most %2)").arg(work.scans).arg(MAX_JPEG_SCANS);
            return false;
        }
        if (work.blocks > MAX_JPEG_SCAN_BLOCKS) {
            *error = QStringLiteral("JPEG scans go over too many blocks: %1 in %2 scans (at most %3)")
                         .arg(work.blocks).arg(work.scans).arg(MAX_JPEG_SCAN_BLOCKS);
            return false;
        }
    }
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

bool states_resolution(const QByteArray& bytes)
{
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 size = bytes.size();
    const auto be32 = [d](qint64 at) { return quint32(d[at]) << 24 | quint32(d[at + 1]) << 16 | quint32(d[at + 2]) << 8 | quint32(d[at + 3]); };
    const auto be16 = [d](qint64 at) { return quint32(d[at]) << 8 | quint32(d[at + 1]); };
    const auto le32 = [d](qint64 at) { return quint32(d[at]) | quint32(d[at + 1]) << 8 | quint32(d[at + 2]) << 16 | quint32(d[at + 3]) << 24; };
    if (bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) {
        // pHYs comes before the image data; a unit other than the metre (0)
        // gives only the pixels' aspect ratio.
        for (qint64 pos = 8; pos + 8 <= size;) {
            const qint64 length = be32(pos);
            const unsigned char* type = d + pos + 4;
            if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
                break;
            if (std::memcmp(type, "pHYs", 4) == 0 && length == 9 && pos + 8 + 9 <= size)
                return d[pos + 16] == 1 && (be32(pos + 8) != 0 || be32(pos + 12) != 0);
            pos += 12 + length;
        }
        return false;
    }
    if (size >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
        // The segments before the first scan; JFIF's APP0 holds the density,
        // in units 1 (per inch) or 2 (per centimetre), 0 meaning an aspect ratio.
        for (qint64 pos = 2; pos + 4 <= size && d[pos] == 0xFF;) {
            const unsigned marker = d[pos + 1];
            if (marker == 0xFF) {   // a fill byte
                ++pos;
                continue;
            }
            if (marker == 0xDA || marker == 0xD9)
                break;
            const qint64 length = be16(pos + 2);
            if (marker == 0xE0 && length >= 14 && pos + 2 + 14 <= size && std::memcmp(d + pos + 4, "JFIF\0", 5) == 0)
                return (d[pos + 11] == 1 || d[pos + 11] == 2) && (be16(pos + 12) != 0 || be16(pos + 14) != 0);
            pos += 2 + length;
        }
        return false;
    }
    if (size >= 46 && d[0] == 'B' && d[1] == 'M' && le32(14) >= 40)
        return qint32(le32(38)) > 0 || qint32(le32(42)) > 0;
    return false;
}
