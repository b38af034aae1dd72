// The formats a label may come in, and what makes a decode dear: formats
// other than PNG, JPEG, BMP and GIF are refused before decoding, and so is a
// JPEG with more scans than any label has, one whose scans go over more
// blocks than a label's, and an arithmetic-coded one.
#include "label_image.h"
#include "os/platform.h"
#include "printer_service.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtTest>

using namespace print_test;

namespace {

const QString PREPARATION = QStringLiteral("[PrinterService] Ошибка подготовки к печати: ");
const QString DECODED = QStringLiteral("[PrinterService] Платформа Plan9 не поддерживается.");

// A progressive JPEG whose last scan is repeated: a few bytes per scan, and
// the decoder would go over the whole image once for each.
QByteArray jpeg_repeating_last_scan(int repeats, int width = 64, int height = 64)
{
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(quadrants(width, height));
    const qsizetype last_scan = jpeg.lastIndexOf("\xff\xda");
    const qsizetype end = jpeg.lastIndexOf("\xff\xd9");
    const QByteArray scan = jpeg.mid(last_scan, end - last_scan);
    for (int i = 0; i < repeats; ++i)
        jpeg.insert(end, scan);
    return jpeg;
}

// A baseline JPEG whose frame header says arithmetic coding: what matters is
// the marker, as the decoder picks its entropy decoder by it.
QByteArray jpeg_marked_arithmetic()
{
    QByteArray jpeg = encode(quadrants(64, 64), "JPEG");
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    jpeg[frame + 1] = char(0xc9);
    return jpeg;
}

} // namespace

class TestPrintFormats : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // On a system that cannot print, a label that decodes ends with the
    // platform line; a refused one with the preparation line.
    void formats_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        QTest::newRow("XPM: not a label format")
            << encode(quadrants(8, 8).convertToFormat(QImage::Format_Indexed8), "XPM")
            << PREPARATION + "unsupported image format: xpm (a label comes as PNG, JPEG, BMP or GIF)";
        QTest::newRow("JPEG repeating one scan 200 times") << jpeg_repeating_last_scan(200) << PREPARATION + "too many JPEG scans: ";
        QTest::newRow("progressive JPEG of a label's kind") << jpeg_repeating_last_scan(0) << DECODED;
        // 2449 x 2449 in the writer's ten scans goes over 0.76 million blocks
        // (1.3 million in full colour resolution); each repeat of the last
        // scan over 94,249 more.
        QTest::newRow("JPEG of 19 scans over 2449 x 2449")
            << jpeg_repeating_last_scan(9, 2449, 2449) << PREPARATION + "JPEG scans go over too many blocks: ";
        QTest::newRow("progressive JPEG at the pixel limit") << jpeg_repeating_last_scan(0, 2740, 1890) << DECODED;
        QTest::newRow("baseline JPEG at the pixel limit") << encode(quadrants(2740, 1890), "JPEG") << DECODED;
        QTest::newRow("arithmetic-coded JPEG") << jpeg_marked_arithmetic()
                                               << PREPARATION + "arithmetic-coded JPEG is not accepted (a label comes Huffman-coded)";
        QTest::newRow("PNG") << encode(quadrants(8, 8), "PNG") << DECODED;
        QTest::newRow("BMP") << encode(quadrants(8, 8), "BMP") << DECODED;
        // Qt would hand back the missing rows unwritten: the label would
        // print whatever that memory held.
        const QByteArray bmp = encode(quadrants(8, 8), "BMP");
        QTest::newRow("BMP one byte short of its last row")
            << bmp.chopped(1)
            << PREPARATION + QStringLiteral("the BMP image is cut short: its pixels need %1 bytes, it has %2")
                                 .arg(bmp.size()).arg(bmp.size() - 1);
        QTest::newRow("BMP with its pixels cut off") << bmp.left(60) << PREPARATION + "the BMP image is cut short: ";
        QTest::newRow("GIF") << gif(quadrants(8, 8)) << DECODED;
    }

    void formats()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        QVERIFY(!(PrinterService::print({b64(bytes), "Label", 1}).sent));
        const QStringList lines = console.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).startsWith(line), qPrintable(lines.at(0)));
        if (line.contains(QLatin1String("too many JPEG scans")))
            QVERIFY2(lines.at(0).endsWith(QLatin1String(" (at most 100)")), qPrintable(lines.at(0)));
        if (line.contains(QLatin1String("too many blocks")))
            QVERIFY2(lines.at(0).endsWith(QStringLiteral(" in 19 scans (at most %1)").arg(MAX_JPEG_SCAN_BLOCKS)), qPrintable(lines.at(0)));
    }
};

QTEST_MAIN(TestPrintFormats)
#include "test_print_formats.moc"
