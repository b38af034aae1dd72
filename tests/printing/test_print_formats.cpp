// The formats a label may come in, and what makes a decode dear: formats
// other than PNG, JPEG, BMP and GIF are refused before decoding, and so is a
// JPEG with more scans than any label has.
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
QByteArray jpeg_repeating_last_scan(int repeats)
{
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(quadrants(64, 64));
    const qsizetype last_scan = jpeg.lastIndexOf("\xff\xda");
    const qsizetype end = jpeg.lastIndexOf("\xff\xd9");
    const QByteArray scan = jpeg.mid(last_scan, end - last_scan);
    for (int i = 0; i < repeats; ++i)
        jpeg.insert(end, scan);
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
        QTest::newRow("PNG") << encode(quadrants(8, 8), "PNG") << DECODED;
        QTest::newRow("BMP") << encode(quadrants(8, 8), "BMP") << DECODED;
        QTest::newRow("GIF") << gif(quadrants(8, 8)) << DECODED;
    }

    void formats()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        ScopedOsName os("Plan9");
        ConsoleCapture console;
        QVERIFY(!PrinterService::print_image_base64(b64(bytes), "Label", 1));
        const QStringList lines = console.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).startsWith(line), qPrintable(lines.at(0)));
        if (line.contains(QLatin1String("scans")))
            QVERIFY2(lines.at(0).endsWith(QLatin1String(" (at most 100)")), qPrintable(lines.at(0)));
    }
};

QTEST_MAIN(TestPrintFormats)
#include "test_print_formats.moc"
