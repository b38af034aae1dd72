// Preparing a print: strict Base64, image decoding from content, oversized
// images, PNG text left undecoded, and the platform check that comes after
// decoding.
#include "label_image.h"
#include "os/platform.h"
#include "print_base64.h"
#include "printer_service.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QtTest>

using namespace print_test;

namespace {
// Prefix of the line printed when a label fails before any platform or printer question arises.
// preparation_failures compares the printed text with it character by character, so it must match
// the service's wording, final space included.
const QString PREPARATION = QStringLiteral("[PrinterService] Ошибка подготовки к печати: ");

// A small real PNG cut off inside a text chunk, after the image data, whose
// length field claims `length` bytes: the decoder would allocate them.
QByteArray png_with_text_claiming(std::uint32_t length)
{
    // Chopping 12 bytes removes the whole IEND chunk: 4 of length, 4 of type, no data, 4 of
    // checksum. The text chunk that takes its place has only 20 bytes after its type (7 + 1 + 12)
    // and no checksum, whatever `length` says.
    QByteArray png = encode(quadrants(8, 8), "PNG");
    png.chop(12);   // IEND
    append_be32(&png, length);
    png.append("tEXtComment");
    // The zero byte ending the keyword is appended as a char, because appending a C string would
    // stop at it.
    png.append('\0');
    png.append("cut off here");
    return png;
}

QByteArray png_chunk(const QByteArray& type, const QByteArray& data)
{
    // PNG chunk layout: the length counts the data alone, while the checksum covers type and data
    // together. Both must be right here, so that a decoding failure can't be blamed on a malformed
    // chunk.
    QByteArray chunk;
    append_be32(&chunk, std::uint32_t(data.size()));
    chunk.append(type + data);
    append_be32(&chunk, crc32(type + data));
    return chunk;
}

// A zlib stream: qCompress puts the uncompressed length before one.
QByteArray zlib(const QByteArray& data)
{
    return qCompress(data).mid(4);
}

// A text chunk of each kind; the compressed ones inflate to a megabyte.
QByteArray text_chunk(const QByteArray& type)
{
    // 1 << 20 is 1,048,576 equal bytes, which deflate to very little: the file stays small while
    // inflating it would be costly.
    const QByteArray megabyte(1 << 20, 'a');
    // The explicit sizes keep the zero bytes inside the literals, where a plain C string would
    // end. Here 18 is 7 for the keyword, 1 for its terminator and 10 of text; the 9 for zTXt adds
    // a compression method byte of 0 instead. Other types fall through to the iTXt form.
    if (type == "tEXt")
        return png_chunk(type, QByteArray("Comment\0short text", 18));
    if (type == "zTXt")
        return png_chunk(type, QByteArray("Comment\0\0", 9) + zlib(megabyte));
    // iTXt: compressed, no language tag, no translated keyword.
    return png_chunk(type, QByteArray("Comment\0\1\0\0\0", 12) + zlib(megabyte));
}
}

// Qt Test runs each slot once per row of its `_data` namesake. The tests going through
// PrinterService::print name a system that cannot print, so the single console line tells how far
// a label got: the preparation line if refused, the platform line if it decoded.
class TestPrintDecode : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void base64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("full group") << "TWFu" << true << QByteArray("Man");
        QTest::newRow("one pad") << "TWE=" << true << QByteArray("Ma");
        QTest::newRow("two pads") << "TQ==" << true << QByteArray("M");
        QTest::newRow("several groups") << "TWFuTWE=" << true << QByteArray("ManMa");
        // Empty text is valid Base64 for no bytes; refusing it as a label is left to the image
        // step, as "empty text" in preparation_failures_data shows.
        QTest::newRow("empty") << "" << true << QByteArray();
        QTest::newRow("line breaks") << "TW\nFu\r\nTWE=\n" << true << QByteArray("ManMa");
        QTest::newRow("blanks and tabs") << " T W\tF u " << true << QByteArray("Man");
        // Padding is judged after skipped characters are dropped, so this counts as "TQ==".
        QTest::newRow("blank between pads") << "TQ= =" << true << QByteArray("M");
        QTest::newRow("URL-safe characters skipped") << "T-W_Fu" << true << QByteArray("Man");
        QTest::newRow("other punctuation skipped") << "TW.F,u!" << true << QByteArray("Man");
        // The text is "AP8Q+w==", so the standard "+" is covered as data, unlike "-", which is
        // skipped. The size 4 is needed because the first byte is zero.
        QTest::newRow("all bytes") << QString::fromLatin1(QByteArray("\x00\xff\x10\xfb", 4).toBase64()) << true
                                   << QByteArray("\x00\xff\x10\xfb", 4);
        // Skipping "-" and "_" leaves "8=", an incomplete group. Without this refusal, URL-safe
        // text would silently decode to other bytes.
        QTest::newRow("URL-safe text loses its data") << "-_8=" << false << QByteArray();
        // Unlike ASCII punctuation, characters outside ASCII are refused rather than skipped, even
        // when the remaining letters form a full group.
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("TWFu\u00e9") << false << QByteArray();
        QTest::newRow("non-breaking space") << QString::fromUtf8("TW\u00a0Fu") << false << QByteArray();
        QTest::newRow("Cyrillic look-alike") << QString::fromUtf8("\u0422WFu") << false << QByteArray();
        QTest::newRow("three characters, no pad") << "TWE" << false << QByteArray();
        QTest::newRow("two characters, no pad") << "TQ" << false << QByteArray();
        QTest::newRow("one character") << "T" << false << QByteArray();
        QTest::newRow("five characters") << "TWFuT" << false << QByteArray();
        // The length is a multiple of four, but one character carries 6 bits, less than a byte.
        QTest::newRow("one character padded") << "T===" << false << QByteArray();
        QTest::newRow("pad short") << "TQ=" << false << QByteArray();
        QTest::newRow("pad too long") << "TQ===" << false << QByteArray();
        QTest::newRow("pad after three") << "TWE==" << false << QByteArray();
        QTest::newRow("pad after a full group") << "TWFu=" << false << QByteArray();
        // Eight characters, so a check of the length alone would let this through.
        QTest::newRow("whole group of pads") << "TWFu====" << false << QByteArray();
        QTest::newRow("pad alone") << "=" << false << QByteArray();
        QTest::newRow("data after pad") << "TQ==TQ==" << false << QByteArray();
        QTest::newRow("pad in the middle") << "TW=E" << false << QByteArray();
    }

    void base64()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, bytes);
        // A marker value: on refusal the caller's buffer must keep its old content, which an
        // initially empty buffer could not show.
        QByteArray out("unchanged");
        QString error;
        QCOMPARE(decode_base64(text.toStdString(), &out, &error), ok);
        if (ok) {
            QCOMPARE(out, bytes);
        } else {
            QVERIFY(error.startsWith(QLatin1String("invalid Base64: ")));
            QCOMPARE(out, QByteArray("unchanged"));
        }
    }

    // Every refusal of the preparation step, on a system that could not print
    // anyway: decoding comes first, so the line is the preparation line.
    void preparation_failures_data()
    {
        QTest::addColumn<QString>("b64");   // JSON text of the value passed
        QTest::addColumn<QString>("error");
        const QString png = QString::fromStdString(b64(encode(quadrants(8, 8), "PNG")));
        QTest::newRow("number") << "5" << "the image is not Base64 text but number";
        QTest::newRow("null") << "null" << "the image is not Base64 text but null";
        QTest::newRow("true") << "true" << "the image is not Base64 text but boolean";
        QTest::newRow("array") << "[\"TWFu\"]" << "the image is not Base64 text but array";
        QTest::newRow("object") << "{}" << "the image is not Base64 text but object";
        // The position counts from zero: eight good characters come first, so the stray one is at
        // 8.
        QTest::newRow("non-ASCII in a PNG") << "\"" + png.left(8) + "\u00e9" + png.mid(8) + "\""
                                            << "invalid Base64: non-ASCII character at position 8";
        // One more pad is wrong whether or not the text already ends in padding. An empty expected
        // error makes the test check only the "invalid Base64: " prefix.
        QTest::newRow("padding broken") << "\"" + png + "=\"" << "";
        // The last group of four gives way to two characters without pads, leaving the length two
        // over a multiple of four.
        QTest::newRow("truncated group") << "\"" + png.left(png.size() - 4) + "QQ\"" << "";
        QTest::newRow("empty text") << "\"\"" << "cannot decode the image: Unsupported image format";
        QTest::newRow("not an image") << "\"" + QString::fromLatin1(QByteArray("hello, this is no picture").toBase64()) + "\""
                                      << "cannot decode the image: Unsupported image format";
        QTest::newRow("decompression bomb header")
            << "\"" + QString::fromLatin1(png_header_only(100000, 100000).toBase64()) + "\""
            << "image too large: 100000 x 100000 pixels";
        QTest::newRow("beyond the allocation limit")
            << "\"" + QString::fromLatin1(png_header_only(5000, 5000).toBase64()) + "\""
            << "image too large: 5000 x 5000 pixels";
        QTest::newRow("PNG chunk longer than the image")
            << "\"" + QString::fromLatin1(png_with_text_claiming(0x40000000).toBase64()) + "\""
            << "cannot decode the image: a PNG chunk claims more bytes than the image has";
        // 3000 x 2001 is 6,003,000 pixels and is refused, while the 2740 x 1890 label of
        // large_real_label_decodes, 5,178,600 pixels, passes. A changed limit has to stay between
        // the two.
        QTest::newRow("just beyond the label limit")
            << "\"" + QString::fromLatin1(png_header_only(3000, 2001).toBase64()) + "\""
            << "image too large: 3000 x 2001 pixels";
    }

    void preparation_failures()
    {
        // This local hides the b64() helper, which therefore can't be called in this function.
        QFETCH(QString, b64);
        QFETCH(QString, error);
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        QVERIFY(!(PrinterService::print({Json::parse(b64.toStdString()), "Label", 1}).sent));
        const QStringList lines = console.lines();
        // One line only: a failed preparation must not be followed by the platform line as well.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).startsWith(PREPARATION), qPrintable(lines.at(0)));
        if (!error.isEmpty())
            QCOMPARE(lines.at(0), PREPARATION + error);
        else
            QVERIFY(lines.at(0).startsWith(PREPARATION + "invalid Base64: "));
    }

    void other_system_refuses_after_decoding()
    {
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        QVERIFY(!(PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), "Label", 1}).sent));
        QCOMPARE(console.lines(), QStringList{"[PrinterService] Платформа Plan9 не поддерживается."});
    }

    // The chunk check refuses only claims beyond the input: a PNG whose only
    // defect is the missing checksum of its IEND chunk decodes, as Qt reads it.
    void png_without_iend_checksum_decodes()
    {
        QByteArray png = encode(quadrants(8, 8), "PNG");
        // Makes sure the last four bytes really are the IEND checksum before they are chopped off.
        QVERIFY(png.endsWith(QByteArray("IEND\xae\x42\x60\x82", 8)));
        png.chop(4);
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        PrinterService::print({b64(png), "Label", 1});
        QCOMPARE(console.lines(), QStringList{"[PrinterService] Платформа Plan9 не поддерживается."});
    }

    // Text chunks are skipped before the decoder sees them (it would inflate
    // every compressed one, 8 MB each at most): the label decodes, and its
    // image holds no text.
    void png_text_chunks_skipped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray plain = encode(quadrants(8, 8), "PNG");
        // 8 bytes of signature, then the IHDR chunk of 25 (4 + 4 + 13 + 4). IHDR must stay first,
        // so this is the earliest place for another chunk.
        const qsizetype after_header = 8 + 25;
        const qsizetype before_end = plain.size() - 12;
        for (const QByteArray type : {"tEXt", "zTXt", "iTXt"}) {
            QTest::newRow(type + " before the image data") << QByteArray(plain).insert(after_header, text_chunk(type));
            QTest::newRow(type + " after the image data") << QByteArray(plain).insert(before_end, text_chunk(type));
        }
        QByteArray many = plain;
        for (int i = 0; i < 20; ++i) {
            many.insert(after_header, text_chunk("zTXt"));
            // The end is worked out anew because `many` grows with each insertion; before_end fits
            // only `plain`. The offset after the header stays valid, as nothing is inserted before
            // it.
            many.insert(many.size() - 12, text_chunk("iTXt"));
        }
        QTest::newRow("20 of each compressed kind on both sides") << many;
        QByteArray no_checksum = QByteArray(plain).insert(before_end, text_chunk("zTXt"));
        no_checksum.chop(4);
        QTest::newRow("and the end's checksum missing") << no_checksum;
    }

    void png_text_chunks_skipped()
    {
        QFETCH(QByteArray, bytes);
        QImage image;
        QString error;
        QVERIFY2(decode_label_image(bytes, &image, &error), qPrintable(error));
        // QImage comparison takes the pixel format into account, so the decoded image is converted
        // first. This also shows that skipping the chunks left the pixels intact.
        QCOMPARE(image.convertToFormat(QImage::Format_ARGB32), quadrants(8, 8));
        QCOMPARE(image.textKeys(), QStringList());
    }

    // The largest plausible label (1200 dpi, 58 x 40 mm) still decodes, also
    // with 16 bits per channel (Qt decodes those into 8 bytes a pixel).
    void large_real_label_decodes_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("8 bits per channel") << int(QImage::Format_ARGB32);
        // At 8 bytes a pixel, 2740 x 1890 takes 41,428,800 bytes, twice the 8-bit case, so an
        // allocation limit must leave room for that.
        QTest::newRow("16-bit RGBA") << int(QImage::Format_RGBA64);
        QTest::newRow("16-bit grey") << int(QImage::Format_Grayscale16);
    }

    void large_real_label_decodes()
    {
        QFETCH(int, format);
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        // 58 mm at 1200 dpi is 58 / 25.4 * 1200, about 2740 pixels, and 40 mm about 1890.
        const QImage label = quadrants(2740, 1890).convertToFormat(static_cast<QImage::Format>(format));
        PrinterService::print({b64(encode(label, "PNG")), Json(), 1});
        QCOMPARE(console.lines(), QStringList{"[PrinterService] Платформа Plan9 не поддерживается."});
    }
};

QTEST_MAIN(TestPrintDecode)
#include "test_print_decode.moc"
