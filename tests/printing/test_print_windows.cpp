// The Windows print sequence and printer list on the simulated spooler:
// where the label lands (1:1 near the printable size, else scaled to fit)
// and which part of it is drawn, pages per copy, every failure path and the
// bitmap.
#include "os/platform.h"
#include "print_windows.h"
#include "printer_service.h"
#include "spooler_sim.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QtTest>

#include <optional>

using namespace print_test;

namespace {

// Expected console lines with their placeholders: %1 of ANNOUNCE is the printer and %2 the copies
// as shown, while %1 of FAILURE is the error text. Both tests and rows build whole lines from
// them, so a changed wording in the printing code fails here in one place. With an empty argument
// FAILURE yields just its prefix, which printer_choice uses to recognise a failure.
const QString ANNOUNCE = QStringLiteral("[PrinterService] Отправка на принтер Windows: %1, копий: %2");
const QString FAILURE = QStringLiteral("[PrinterService] Ошибка печати на Windows: %1");

// Turns the simulator's call log into a QStringList, so that QCOMPARE can check the whole sequence
// at once: a missing, extra or reordered call each makes the lists differ.
QStringList names(const SimSpooler& sim)
{
    QStringList out;
    for (const std::string& n : sim.call_names())
        out << QString::fromStdString(n);
    return out;
}

// An image of one colour for the tests that look only at calls, lines and results. The pixel
// vector holds exactly w * h entries, row after row without padding.
Dib solid_dib(int w, int h)
{
    Dib d;
    d.width = w;
    d.height = h;
    d.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0x00112233u);
    return d;
}

// Every pixel tells where it came from: 0x00YYYXXX.
Dib coded_dib(int w, int h)
{
    // The column takes the low 12 bits and the row starts at bit 12, so pixel x = 5, y = 2 is
    // 0x00002005. Values stay distinct as long as both sides are at most 4096 pixels; the largest
    // images here are 1410 wide and 968 high. A clip shifted by a single row or column therefore
    // gives different pixels, which a plain image would hide.
    Dib d;
    d.width = w;
    d.height = h;
    d.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d.pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                (std::uint32_t(y) << 12) | std::uint32_t(x);
    return d;
}

// Cuts the rectangle r out of d and returns it as a bitmap of its own, rows in the same order. It
// is the reference for what the print code should hand to the spooler. r must lie inside d, as the
// index is not checked.
Dib part(const Dib& d, const QRect& r)
{
    Dib out;
    out.width = r.width();
    out.height = r.height();
    // QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops. QRect(1, 1, 463, 319) covers the columns 1 to 463 and the rows 1 to 319.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            out.pixels.push_back(d.pixels[static_cast<size_t>(y) * static_cast<size_t>(d.width) + static_cast<size_t>(x)]);
    return out;
}

// Notes how many console lines existed when the printer handle was closed.
class TimelineSpooler : public SimSpooler {
public:
    // Not owned. It must point to a live capture before a printer is closed, since close_printer()
    // reads it without a check; init() sets it right after making the simulator.
    ConsoleCapture* console = nullptr;
    // Stays -1 until a printer is closed, so a close that never happened cannot pass for one made
    // before any line was written.
    int lines_at_close = -1;
    bool close_printer(PrinterHandle printer, std::string* error) override
    {
        // Counted before the base class runs, so the number is stored even when the simulated
        // close is set to fail or to throw. A later close would overwrite it.
        lines_at_close = static_cast<int>(console->lines().size());
        return SimSpooler::close_printer(printer, error);
    }
};

// The three blocks from which the expected call lists are put together: OPEN once, PAGE for each
// copy, CLOSE once. Two copies give OPEN + PAGE + PAGE + CLOSE. The printable area is asked for in
// two calls, one for each side, before the document starts. A change in the order of the print
// sequence has to be made here and in the failure rows, which spell out their partial sequences.
const QStringList OPEN = {"open_printer", "get_printer_state", "create_dc", "get_device_caps", "get_device_caps", "start_doc"};
const QStringList PAGE = {"start_page", "stretch_dib_bits", "end_page"};
const QStringList CLOSE = {"end_doc", "delete_dc", "close_printer"};

} // namespace

// Each test runs the print code against a fresh simulated spooler under the system name "Windows"
// and then compares three records: the spooler's calls, the captured console lines and the
// returned outcome. Qt runs init() and cleanup() around each data row, so faults and state set in
// one row do not reach the next. Tests that need image decoding or the checks on copies enter
// through PrinterService::print(); the others pass a bitmap straight to print_windows_dib().
class TestPrintWindows : public QObject {
    Q_OBJECT

    TimelineSpooler* _sim = nullptr;
    ConsoleCapture* _console = nullptr;
    std::optional<ScopedSpooler> _spooler;
    std::optional<ScopedOsName> _os;

    // Two copies of a label fail: the calls made, the announcement and the
    // failure line; nothing is left open or started, and the failure line
    // comes after the printer handle was closed.
    void fails_releasing_everything(const QStringList& calls, const QString& error)
    {
        // Two copies, so that a row can let the first page pass and fail on the second. The call
        // must report sent as false even where only the closing steps fail.
        QVERIFY(!(print_windows_dib(solid_dib(58, 40), {Json(), "Label", 2}).sent));
        QCOMPARE(names(*_sim), calls);
        // Exactly two lines: the announcement is printed before the printer is opened, so it
        // appears even when open_printer itself fails, and there is one failure line however many
        // calls went wrong.
        QCOMPARE(_console->lines(), (QStringList{ANNOUNCE.arg("Label", "2"), FAILURE.arg(error)}));
        // The counts must be 0 also in the rows where delete_dc or close_printer is itself the
        // failing call; the expected lists show that such a call is made once and not repeated.
        QCOMPARE(_sim->open_printer_count(), 0);
        QCOMPARE(_sim->open_dc_count(), 0);
        QCOMPARE(_sim->open_doc_count(), 0);
        // A list with one entry means that open_printer failed, and then there is no handle to
        // close. In the other rows closing must be the last call, and only the announcement may
        // have been printed by then: lines_at_close is 1 and the failure line becomes the second.
        if (calls.size() > 1) {
            QCOMPARE(calls.last(), QStringLiteral("close_printer"));
            QCOMPARE(_sim->lines_at_close, 1);
        }
    }

private Q_SLOTS:
    void init()
    {
        // The capture comes first because the simulator keeps a pointer to it, and the simulator
        // must exist before _spooler makes it the current one.
        _console = new ConsoleCapture;
        _sim = new TimelineSpooler;
        _sim->console = _console;
        // "Default" is deliberately not the first printer in the list, so a test can tell the
        // default printer from the first one installed.
        _sim->printers = {"Label", "Default", "Other"};
        _sim->default_printer = "Default";
        _spooler.emplace(_sim);
        _os.emplace("Windows");
    }

    void cleanup()
    {
        _os.reset();
        _spooler.reset();
        delete _sim;
        delete _console;
    }

    // Where the label lands and which part of it is drawn, for image sizes
    // against printable areas: near the area's size (within 1 % of each
    // side and 8 pixels) 1:1, centred and clipped evenly; else scaled to fit.
    void fit_rectangle_data()
    {
        QTest::addColumn<int>("horz");
        QTest::addColumn<int>("vert");
        QTest::addColumn<int>("img_w");
        QTest::addColumn<int>("img_h");
        QTest::addColumn<QRect>("expected");   // x, y, w, h on the page
        QTest::addColumn<QRect>("clip");       // the part of the image drawn there
        // Scaled to fit.
        QTest::newRow("exact ratio, reduced") << 464 << 320 << 580 << 400 << QRect(0, 0, 464, 320) << QRect(0, 0, 580, 400);
        // The factor is the smaller of 464/400 and 320/400, here 0.8, which gives 320 x 320. The
        // space left across is 464 - 320 = 144, and half of it, 72, is the left margin.
        QTest::newRow("square, centred across") << 464 << 320 << 400 << 400 << QRect(72, 0, 320, 320) << QRect(0, 0, 400, 400);
        // Both sides are cut down to whole pixels, not rounded. The factor 464/400 = 1.16 gives
        // products just below 464 and 232 in floating point, so the result is 463 x 231. The top
        // margin is (320 - 231) / 2 = 44, also cut down.
        QTest::newRow("wide, product just below") << 464 << 320 << 400 << 200 << QRect(0, 44, 463, 231) << QRect(0, 0, 400, 200);
        // Here 463 - 320 = 143 is odd: 71 pixels go to the left and the 72nd to the right.
        QTest::newRow("odd pixel to the right") << 463 << 320 << 300 << 300 << QRect(71, 0, 320, 320) << QRect(0, 0, 300, 300);
        QTest::newRow("small image enlarged") << 464 << 320 << 58 << 40 << QRect(0, 0, 464, 320) << QRect(0, 0, 58, 40);
        QTest::newRow("tall image") << 464 << 320 << 100 << 400 << QRect(192, 0, 80, 320) << QRect(0, 0, 100, 400);
        QTest::newRow("one pixel") << 464 << 320 << 1 << 1 << QRect(72, 0, 320, 320) << QRect(0, 0, 1, 1);
        // The height decides: 319/472 is slightly smaller than 463/685. The width becomes 685 *
        // 319/472 = 462.96, cut down to 462, and the one spare column stays on the right.
        QTest::newRow("300 dpi label on a 203 dpi area") << 463 << 319 << 685 << 472 << QRect(0, 0, 462, 319) << QRect(0, 0, 685, 472);
        QTest::newRow("9 over on 463: beyond 1 %") << 463 << 319 << 472 << 320 << QRect(0, 3, 463, 313) << QRect(0, 0, 472, 320);
        // One per cent of 463 is 4.63, so a difference of 5 is too much and the image is scaled by
        // 463/468. The height becomes 315.6, cut down to 315, with (319 - 315) / 2 = 2 above. The
        // row with 4 over, further down, is the other side of this limit.
        QTest::newRow("5 over on 463: beyond 1 %") << 463 << 319 << 468 << 319 << QRect(0, 2, 463, 315) << QRect(0, 0, 468, 319);
        // One per cent of 1400 is 14, which would let 10 through; the limit of 8 pixels is what
        // refuses it. The row with 8 over on the same area shows that 8 itself still counts as
        // near.
        QTest::newRow("10 over on 1400: within 1 %, beyond 8 pixels") << 1400 << 960 << 1410 << 960 << QRect(0, 3, 1400, 953) << QRect(0, 0, 1410, 960);
        // Both sides have to be near. The width differs by 1, but the height by 19, so the whole
        // image is scaled by 463/464 and nothing is clipped.
        QTest::newRow("width near, height not") << 463 << 319 << 464 << 300 << QRect(0, 10, 463, 299) << QRect(0, 0, 464, 300);
        // At its own size.
        QTest::newRow("equal sizes") << 463 << 319 << 463 << 319 << QRect(0, 0, 463, 319) << QRect(0, 0, 463, 319);
        // One pixel over on each side: half of 1 is cut down to 0, so the drawn part starts at 0,
        // 0 and the last column and row are left out.
        QTest::newRow("203 dpi label on 463 x 319: right column and bottom row clipped") << 463 << 319 << 464 << 320 << QRect(0, 0, 463, 319) << QRect(0, 0, 463, 319);
        // The excess is 466 - 463 = 3 across and 322 - 319 = 3 down. Half of 3 is cut down to 1,
        // so one column and row are skipped at the start and two at the end.
        QTest::newRow("3 over: one pixel left and top, two right and bottom") << 463 << 319 << 466 << 322 << QRect(0, 0, 463, 319) << QRect(1, 1, 463, 319);
        QTest::newRow("4 over on 463: within 1 %") << 463 << 319 << 467 << 319 << QRect(0, 0, 463, 319) << QRect(2, 0, 463, 319);
        QTest::newRow("smaller: centred, odd pixel right and bottom") << 463 << 319 << 460 << 316 << QRect(1, 1, 460, 316) << QRect(0, 0, 460, 316);
        // Each side is treated on its own: across, one column is clipped, while down, the spare 3
        // rows leave 1 above and 2 below.
        QTest::newRow("wider and lower") << 463 << 319 << 464 << 316 << QRect(0, 1, 463, 316) << QRect(0, 0, 463, 316);
        QTest::newRow("8 over on 1400 and 960: 4 clipped on each side") << 1400 << 960 << 1408 << 968 << QRect(0, 0, 1400, 960) << QRect(4, 4, 1400, 960);
        QTest::newRow("8 under on 1400 and 960: centred") << 1400 << 960 << 1392 << 952 << QRect(4, 4, 1392, 952) << QRect(0, 0, 1392, 952);
    }

    void fit_rectangle()
    {
        QFETCH(int, horz);
        QFETCH(int, vert);
        QFETCH(int, img_w);
        QFETCH(int, img_h);
        QFETCH(QRect, expected);
        QFETCH(QRect, clip);
        // The area is set before printing, because the print code reads it through get_device_caps
        // after opening the printer.
        _sim->horz_res = horz;
        _sim->vert_res = vert;
        const Dib dib = coded_dib(img_w, img_h);
        QVERIFY((print_windows_dib(dib, {Json(), "Label", 2}).sent));
        // Both copies are checked, so that a second page drawn at another place or from another
        // part of the image is noticed.
        for (int page = 1; page <= 2; ++page) {
            const SpoolerCall* s = _sim->find("stretch_dib_bits", page);
            QVERIFY(s);
            QCOMPARE(QRect(s->x, s->y, s->w, s->h), expected);
            // The spooler must receive a bitmap already cut to the clip, not the whole image with
            // an offset. Its size and each of its pixels are compared with the reference from
            // part().
            QCOMPARE(s->dib.width, clip.width());
            QCOMPARE(s->dib.height, clip.height());
            QVERIFY(s->dib.pixels == part(dib, clip).pixels);
        }
        // The same numbers are asked from fit_rect() directly, which ties the rectangle on the
        // page and the part of the source to this one function.
        const FitRect r = fit_rect(horz, vert, img_w, img_h);
        QCOMPARE(QRect(r.x, r.y, r.w, r.h), expected);
        QCOMPARE(QRect(r.src_x, r.src_y, r.src_w, r.src_h), clip);
        const SpoolerCall* caps = _sim->find("get_device_caps", 1);
        // 8 and 10 are the GDI indices HORZRES and VERTRES: the width is asked first, then the
        // height, both in pixels.
        QCOMPARE(caps->args, std::vector<std::string>{"8"});
        QCOMPARE(_sim->find("get_device_caps", 2)->args, std::vector<std::string>{"10"});
        QVERIFY(!_sim->find("get_device_caps", 3));   // read once per document
    }

    void copies_data()
    {
        QTest::addColumn<QString>("copies");     // JSON text
        QTest::addColumn<QString>("shown");      // in the announcement
        // -1 in this column means that the value is refused. It is unrelated to the copies value
        // -1, which is accepted and prints 0 pages.
        QTest::addColumn<int>("pages");          // -1: refused
        QTest::newRow("1") << "1" << "1" << 1;
        QTest::newRow("3") << "3" << "3" << 3;
        // Zero and negative numbers are whole numbers, so they are accepted: the document is
        // started and ended without a page, and the result is still sent.
        QTest::newRow("0: document without page") << "0" << "0" << 0;
        QTest::newRow("-1: document without page") << "-1" << "-1" << 0;
        // The JSON type decides, not the amount. 2.0 is parsed as a floating-point number and
        // refused although it equals 2, and 2e0 is the same value, shown as 2.0 in the lines.
        QTest::newRow("2.0") << "2.0" << "2.0" << -1;
        QTest::newRow("2.5") << "2.5" << "2.5" << -1;
        QTest::newRow("exponent") << "2e0" << "2.0" << -1;
        QTest::newRow("null") << "null" << "null" << -1;
        // Text is shown without its quotes, so the failure line reads "not 2" here although the
        // number 2 would be accepted.
        QTest::newRow("text with digits") << "\"2\"" << "2" << -1;
        QTest::newRow("true") << "true" << "true" << -1;
        QTest::newRow("object") << "{\"n\":2}" << "{\"n\":2}" << -1;
    }

    void copies()
    {
        QFETCH(QString, copies);
        QFETCH(QString, shown);
        QFETCH(int, pages);
        const Json value = Json::parse(copies.toStdString());
        // Goes through the whole service, with the image as base64 of a PNG, so the check on
        // copies is tested from the entry point that receives the JSON value.
        const bool ok = PrinterService::print({b64(encode(quadrants(58, 40), "PNG")), "Label", value}).sent;

        // The announcement comes in both cases, also for a value that is refused right afterwards.
        QStringList lines{ANNOUNCE.arg("Label", shown)};
        QStringList calls;   // a refused value asks the spooler for nothing, starts no document
        if (pages >= 0) {
            calls = OPEN;
            for (int i = 0; i < pages; ++i)
                calls += PAGE;
            calls += CLOSE;
        } else {
            lines << FAILURE.arg("copies must be a whole number, not " + shown);
        }
        QCOMPARE(ok, pages >= 0);
        QCOMPARE(_console->lines(), lines);
        QCOMPARE(names(*_sim), calls);
        // The document name is looked up only where a document was started; for a refused value
        // find() has no such call to return.
        if (pages >= 0)
            QCOMPARE(_sim->find("start_doc")->args, std::vector<std::string>{"Zelvik_Sticker_58x40"});
        QCOMPARE(_sim->open_printer_count(), 0);
        QCOMPARE(_sim->open_dc_count(), 0);
    }

    void failure_at_each_call_data()
    {
        QTest::addColumn<QString>("call");
        // Counted from 1 within one print: start_page with 2 fails on the second copy, after one
        // whole PAGE.
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<QStringList>("also_failing");   // further calls made to fail
        QTest::addColumn<QString>("error");              // the {error} of the failure line
        QTest::addColumn<QStringList>("calls");

        // The tail of each failure after start_doc has succeeded. The document is aborted while
        // its device context still exists, then the context is deleted and the printer closed
        // last.
        const QStringList abort{"abort_doc", "delete_dc", "close_printer"};
        const QString E = QStringLiteral("(1234) injected");
        QTest::newRow("open_printer") << "open_printer" << 1 << QStringList() << E << QStringList{"open_printer"};
        // Without a device context there is nothing to delete, so only the printer is closed. The
        // state of the printer is read before the context is made.
        QTest::newRow("create_dc") << "create_dc" << 1 << QStringList() << E
                                   << QStringList{"open_printer", "get_printer_state", "create_dc", "close_printer"};
        // A failed query yields 0 for the width, and the height is still asked for, which is why
        // the text names both: 0 x 320. An area without width is refused before a document is
        // started.
        QTest::newRow("get_device_caps") << "get_device_caps" << 1 << QStringList()
                                         << "GetDeviceCaps: the printer reports no printable area (0 x 320)"
                                         << QStringList{"open_printer", "get_printer_state", "create_dc", "get_device_caps", "get_device_caps",
                                                        "delete_dc", "close_printer"};
        // start_doc failed, so no document exists and abort_doc must not be called; only the
        // context and the printer are released.
        QTest::newRow("start_doc") << "start_doc" << 1 << QStringList() << E << OPEN + QStringList{"delete_dc", "close_printer"};
        QTest::newRow("start_page, first") << "start_page" << 1 << QStringList() << E << OPEN + QStringList{"start_page"} + abort;
        QTest::newRow("start_page, second") << "start_page" << 2 << QStringList() << E
                                            << OPEN + PAGE + QStringList{"start_page"} + abort;
        QTest::newRow("stretch_dib_bits") << "stretch_dib_bits" << 1 << QStringList() << E
                                          << OPEN + QStringList{"start_page", "stretch_dib_bits"} + abort;
        QTest::newRow("end_page, second") << "end_page" << 2 << QStringList() << E << OPEN + PAGE + PAGE + abort;
        // A failed end_doc leaves the document unfinished, so the full abort tail follows it,
        // unlike the next two rows, where the document has already ended.
        QTest::newRow("end_doc") << "end_doc" << 1 << QStringList() << E << OPEN + PAGE + PAGE + QStringList{"end_doc"} + abort;
        // The document is complete here and is not aborted. The printer is still closed after the
        // failed delete_dc, yet the print counts as failed.
        QTest::newRow("delete_dc") << "delete_dc" << 1 << QStringList() << E << OPEN + PAGE + PAGE + CLOSE;
        QTest::newRow("close_printer after the whole document") << "close_printer" << 1 << QStringList() << E
                                                                << OPEN + PAGE + PAGE + CLOSE;
        // Of the clean-up calls only close_printer replaces the error: the line shows (9999)
        // instead of the (1234) from start_page. The next row shows that errors of abort_doc and
        // delete_dc leave the first one in place.
        QTest::newRow("close fails too: its error is shown")
            << "start_page" << 1 << QStringList{"close_printer"} << "(9999) also injected"
            << OPEN + QStringList{"start_page"} + abort;
        QTest::newRow("cleanup fails: first error kept")
            << "stretch_dib_bits" << 1 << QStringList{"abort_doc", "delete_dc"} << E
            << OPEN + QStringList{"start_page", "stretch_dib_bits"} + abort;
    }

    void failure_at_each_call()
    {
        QFETCH(QString, call);
        QFETCH(int, occurrence);
        QFETCH(QStringList, also_failing);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        // The row's main fault gets (1234) and the further ones (9999), so the text of the failure
        // line tells which of them was reported.
        _sim->fail(call.toStdString(), "(1234) injected", occurrence);
        for (const QString& c : also_failing)
            _sim->fail(c.toStdString(), "(9999) also injected", 0);

        fails_releasing_everything(calls, error);
    }

    // Memory running out inside a step (making a line, the bitmap, a page):
    // every way out still aborts a started document, deletes the device
    // context and closes the printer, in that order, and the failure line
    // comes last.
    void out_of_memory_at_each_call_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<QString>("failing");   // a call that fails as well (its failure comes first), or empty
        QTest::addColumn<QString>("error");     // the {error} of the failure line
        QTest::addColumn<QStringList>("calls");

        // The text that what() gives for the exception, expected in the failure line like an
        // ordinary error. The exception must not leave print_windows_dib().
        const QString OOM = QStringLiteral("std::bad_alloc");
        const QString E = QStringLiteral("(1234) injected");
        const QStringList abort{"abort_doc", "delete_dc", "close_printer"};
        QTest::newRow("open_printer") << "open_printer" << 1 << QString() << OOM << QStringList{"open_printer"};
        QTest::newRow("create_dc") << "create_dc" << 1 << QString() << OOM
                                   << QStringList{"open_printer", "get_printer_state", "create_dc", "close_printer"};
        // Thrown on the second of the two queries, when the context and the printer are already
        // open: both are released, and no document has to be aborted.
        QTest::newRow("get_device_caps") << "get_device_caps" << 2 << QString() << OOM
                                         << QStringList{"open_printer", "get_printer_state", "create_dc", "get_device_caps", "get_device_caps",
                                                        "delete_dc", "close_printer"};
        QTest::newRow("start_doc") << "start_doc" << 1 << QString() << OOM << OPEN + QStringList{"delete_dc", "close_printer"};
        QTest::newRow("start_page, second") << "start_page" << 2 << QString() << OOM
                                            << OPEN + PAGE + QStringList{"start_page"} + abort;
        QTest::newRow("stretch_dib_bits") << "stretch_dib_bits" << 1 << QString() << OOM
                                          << OPEN + QStringList{"start_page", "stretch_dib_bits"} + abort;
        QTest::newRow("end_page") << "end_page" << 1 << QString() << OOM
                                  << OPEN + QStringList{"start_page", "stretch_dib_bits", "end_page"} + abort;
        // An exception in end_doc is treated like an error from it: whether the document was
        // finished is not known to be true, so it is aborted.
        QTest::newRow("end_doc: the unfinished document is aborted") << "end_doc" << 1 << QString() << OOM
                                                                     << OPEN + PAGE + PAGE + QStringList{"end_doc"} + abort;
        QTest::newRow("delete_dc after the document") << "delete_dc" << 1 << QString() << OOM << OPEN + PAGE + PAGE + CLOSE;
        QTest::newRow("close_printer after the document") << "close_printer" << 1 << QString() << OOM
                                                          << OPEN + PAGE + PAGE + CLOSE;
        // The same rule as for ordinary errors: what goes wrong in close_printer is shown instead
        // of the earlier (1234) from stretch_dib_bits.
        QTest::newRow("close_printer on the failure path") << "close_printer" << 1 << "stretch_dib_bits" << OOM
                                                           << OPEN + QStringList{"start_page", "stretch_dib_bits"} + abort;
        // Running out of memory inside abort_doc must not stop the clean-up: the context and the
        // printer are still released, and the line keeps the error of end_page.
        QTest::newRow("abort_doc while giving up: first error kept") << "abort_doc" << 1 << "end_page" << E
                                                                     << OPEN + QStringList{"start_page", "stretch_dib_bits", "end_page"} + abort;
        QTest::newRow("delete_dc while giving up: first error kept") << "delete_dc" << 1 << "start_doc" << E
                                                                     << OPEN + QStringList{"delete_dc", "close_printer"};
    }

    void out_of_memory_at_each_call()
    {
        QFETCH(QString, call);
        QFETCH(int, occurrence);
        QFETCH(QString, failing);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        _sim->throw_bad_alloc(call.toStdString(), occurrence);
        // The ordinary failure starts the clean-up, and the exception then strikes inside it. With
        // an empty value the exception is the only fault.
        if (!failing.isEmpty())
            _sim->fail(failing.toStdString(), "(1234) injected");

        fails_releasing_everything(calls, error);
    }

    // A printer that cannot print now: the document still goes to the
    // spooler, and the caller learns the printer and its state. A state that
    // cannot be read changes nothing.
    void printer_state_data()
    {
        QTest::addColumn<uint>("status");
        QTest::addColumn<uint>("attributes");
        QTest::addColumn<QString>("inject");   // "fail" or "throw" on get_printer_state, or empty
        QTest::addColumn<QString>("text");     // empty: ready
        QTest::newRow("ready") << 0u << 0u << "" << "";
        QTest::newRow("paused") << 0x1u << 0u << "" << "приостановлен";
        QTest::newRow("error") << 0x2u << 0u << "" << "ошибка";
        QTest::newRow("paper jam") << 0x8u << 0u << "" << "замятие бумаги";
        QTest::newRow("paper out") << 0x10u << 0u << "" << "нет бумаги";
        QTest::newRow("offline") << 0x80u << 0u << "" << "не в сети";
        QTest::newRow("not available") << 0x1000u << 0u << "" << "недоступен";
        QTest::newRow("door open") << 0x400000u << 0u << "" << "открыта крышка";
        // The same bit means different things in the two words: 0x400 among the attributes stops
        // printing, while 0x400 in the status is part of the busy and printing row and gives no
        // text.
        QTest::newRow("work offline attribute") << 0u << 0x400u << "" << "работает автономно";
        // The texts are joined with commas in a fixed order, with the offline attribute between
        // the paused and the paper-out bits of the status.
        QTest::newRow("several at once") << (0x1u | 0x10u) << 0x400u << "" << "приостановлен, работает автономно, нет бумаги";
        // Busy, printing, warming up, toner low, other attributes: it prints.
        QTest::newRow("busy and printing") << (0x200u | 0x400u | 0x10000u | 0x20000u) << (0x4u | 0x40u) << "" << "";
        // The status is set to paused on purpose. If the failed reading were used all the same,
        // the text for paused would appear and the row would fail.
        QTest::newRow("unreadable") << 0x1u << 0u << "fail" << "";
        QTest::newRow("no memory to read it") << 0x1u << 0u << "throw" << "";
    }

    void printer_state()
    {
        QFETCH(uint, status);
        QFETCH(uint, attributes);
        QFETCH(QString, inject);
        QFETCH(QString, text);
        _sim->state = PrinterState{status, attributes};
        if (inject == QLatin1String("fail"))
            _sim->fail("get_printer_state", "(5) injected");
        else if (inject == QLatin1String("throw"))
            _sim->throw_bad_alloc("get_printer_state");

        const PrintOutcome outcome = print_windows_dib(solid_dib(58, 40), {Json(), "Label", 1});
        QVERIFY(outcome.sent);
        // The outcome carries two separate answers: sent says that the spooler took the document,
        // and not_ready says why paper may not come out yet.
        const std::string& not_ready = outcome.not_ready;
        // The same calls in each row: neither a printer that is not ready nor a state that cannot
        // be read shortens the sequence.
        QCOMPARE(names(*_sim), OPEN + PAGE + CLOSE);
        QStringList lines{ANNOUNCE.arg("Label", "1")};
        if (!text.isEmpty())
            lines << QStringLiteral("[PrinterService] Принтер Label сейчас не печатает: ") + text;
        QCOMPARE(_console->lines(), lines);
        QCOMPARE(QString::fromStdString(not_ready), text.isEmpty() ? QString() : QStringLiteral("Label: ") + text);
        // printer_state_text() works on the value alone and knows nothing of the injected fault.
        // In the two rows with a fault it therefore still returns the text for paused, hence the
        // second condition.
        QCOMPARE(printer_state_text(PrinterState{status, attributes}).empty(), text.isEmpty() && inject.isEmpty());
    }

    void printer_choice_data()
    {
        QTest::addColumn<QString>("printer");   // JSON text
        QTest::addColumn<QString>("target");    // the printer opened; empty: none
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("named") << "\"Other\"" << "Other" << QStringList{ANNOUNCE.arg("Other", "1")};
        QTest::newRow("absent: default") << "null" << "Default" << QStringList{ANNOUNCE.arg("Default", "1")};
        QTest::newRow("empty: default") << "\"\"" << "Default" << QStringList{ANNOUNCE.arg("Default", "1")};
        // The name is not trimmed: two blanks are taken as a printer name, passed to the spooler
        // and refused there, with no fallback to the default printer.
        QTest::newRow("blanks are a name") << "\"  \"" << "  "
                                           << QStringList{ANNOUNCE.arg("  ", "1"), FAILURE.arg("(1801) The printer name is invalid.")};
        QTest::newRow("unknown name") << "\"Gone\"" << "Gone"
                                      << QStringList{ANNOUNCE.arg("Gone", "1"), FAILURE.arg("(1801) The printer name is invalid.")};
        // A name of the wrong type is refused before a printer is chosen, so there is no
        // announcement, and neither the default printer nor open_printer is asked for.
        QTest::newRow("not text") << "5" << "" << QStringList{FAILURE.arg("the printer name is not text: 5")};
    }

    void printer_choice()
    {
        QFETCH(QString, printer);
        QFETCH(QString, target);
        QFETCH(QStringList, lines);
        const Json name = Json::parse(printer.toStdString());
        const bool ok = print_windows_dib(solid_dib(10, 10), {Json(), name, 1}).sent;
        QCOMPARE(ok, !lines.last().startsWith(FAILURE.arg(QString())));
        QCOMPARE(_console->lines(), lines);
        // Null and empty text ask for the default printer; the number 5 does not. The type is
        // checked first because get<std::string>() throws for a JSON value that is not text.
        const bool asks_default = !name.is_string() ? name.is_null() : name.get<std::string>().empty();
        QCOMPARE(_sim->find("get_default_printer") != nullptr, asks_default);
        if (target.isEmpty()) {
            QVERIFY(!_sim->find("open_printer"));
        } else {
            // An unknown printer still gets as far as open_printer. The device context is made for
            // the same name, but only once the printer has been opened.
            QCOMPARE(_sim->find("open_printer")->args, std::vector<std::string>{target.toStdString()});
            if (ok)
                QCOMPARE(_sim->find("create_dc")->args, std::vector<std::string>{target.toStdString()});
        }
    }

    void no_printer_and_no_default()
    {
        _sim->default_printer.clear();
        QVERIFY(!(PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent));
        // The failed lookup of the default printer ends the print before the announcement, since
        // there is no printer name to announce.
        QCOMPARE(_console->lines(), QStringList{FAILURE.arg("(2) The system cannot find the file specified.")});
        QCOMPARE(names(*_sim), QStringList{"get_default_printer"});
    }

    void printer_list_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<bool>("enum_fails");
        QTest::newRow("in the spooler's order, duplicates kept") << QStringList{"Zebra", "Argox", "Zebra"} << false;
        QTest::newRow("none: empty, no Linux entry") << QStringList() << false;
        QTest::newRow("enumeration fails") << QStringList{"Zebra"} << true;
    }

    void printer_list()
    {
        QFETCH(QStringList, installed);
        QFETCH(bool, enum_fails);
        _sim->printers.clear();
        for (const QString& p : installed)
            _sim->printers.push_back(p.toStdString());
        if (enum_fails)
            _sim->fail("enum_printers", "(1722) The RPC server is unavailable.");
        const QStringList list = PrinterService::get_printers();
        // A failed enumeration gives an empty list and one console line, whereas a system without
        // printers gives an empty list in silence. The order and the duplicates must pass through
        // unchanged.
        QCOMPARE(list, enum_fails ? QStringList() : installed);
        QCOMPARE(_console->lines(),
                 enum_fails ? QStringList{"[PrinterService] Ошибка получения принтеров Windows: (1722) The RPC server is unavailable."}
                            : QStringList());
    }

    // A stand-in put in place inside another's scope gives the outer one back
    // when it ends, not the real system: nested scopes in a test stay true.
    void scoped_stand_ins_nest()
    {
        QCOMPARE(current_os(), Os::windows);
        QVERIFY(&current_spooler() == _sim);
        {
            // Declared before its scope, so it is destroyed after the scope has put the outer
            // spooler back.
            SimSpooler inner;
            const ScopedSpooler inner_scope(&inner);
            const ScopedOsName plan9("Plan9");
            QCOMPARE(current_os(), Os::other);
            QVERIFY(&current_spooler() == &inner);
            {
                const ScopedSpooler platform(nullptr);
                const ScopedOsName real("");
                QVERIFY(&current_spooler() == &platform_spooler());
                QCOMPARE(os_name(), real_os_name());
            }
            QCOMPARE(current_os(), Os::other);
            QVERIFY(&current_spooler() == &inner);
        }
        QCOMPARE(current_os(), Os::windows);
        QVERIFY(&current_spooler() == _sim);
    }

    void other_system_lists_nothing()
    {
        const ScopedOsName plan9("Plan9");
        QVERIFY(PrinterService::get_printers().isEmpty());
        QVERIFY(_console->lines().isEmpty());
        QVERIFY(_sim->calls.empty());
    }

    void bitmap_from_image_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QVector<uint>>("expected");   // 0x00RRGGBB, rows top-down
        QTest::addColumn<int>("tolerance");

        // 3 x 2: transparent, half-transparent red, opaque black / green, blue, 30% white.
        QImage rgba(3, 2, QImage::Format_ARGB32);
        // The colour under full transparency is not white on purpose: if alpha were simply
        // dropped, the pixel would come out as 0x0A141E.
        rgba.setPixel(0, 0, qRgba(10, 20, 30, 0));
        // Laid on white, red stays 255, while green and blue become 255 * (255 - 128) / 255 = 127,
        // which is 0x7F. That gives the expected 0xFF7F7F.
        rgba.setPixel(1, 0, qRgba(255, 0, 0, 128));
        rgba.setPixel(2, 0, qRgba(0, 0, 0, 255));
        rgba.setPixel(0, 1, qRgba(0, 255, 0, 255));
        rgba.setPixel(1, 1, qRgba(0, 0, 255, 255));
        rgba.setPixel(2, 1, qRgba(255, 255, 255, 77));
        QTest::newRow("RGBA PNG: transparency laid on white")
            << encode(rgba, "PNG") << QVector<uint>{0xFFFFFF, 0xFF7F7F, 0x000000, 0x00FF00, 0x0000FF, 0xFFFFFF} << 0;

        QImage grey(2, 2, QImage::Format_Grayscale8);
        reinterpret_cast<uchar*>(grey.scanLine(0))[0] = 0;
        reinterpret_cast<uchar*>(grey.scanLine(0))[1] = 64;
        reinterpret_cast<uchar*>(grey.scanLine(1))[0] = 128;
        reinterpret_cast<uchar*>(grey.scanLine(1))[1] = 255;
        QTest::newRow("grey PNG") << encode(grey, "PNG") << QVector<uint>{0x000000, 0x404040, 0x808080, 0xFFFFFF} << 0;

        QImage palette(2, 1, QImage::Format_Indexed8);
        // Transparency sits in the colour table here, not in the pixels. Entry 1 is transparent
        // black and must come out white, not black.
        palette.setColorTable({qRgb(200, 10, 10), qRgba(0, 0, 0, 0)});
        palette.setPixel(0, 0, 0);
        palette.setPixel(1, 0, 1);
        QTest::newRow("palette PNG with a transparent entry") << encode(palette, "PNG") << QVector<uint>{0xC80A0A, 0xFFFFFF} << 0;

        QImage mono(3, 1, QImage::Format_Mono);
        // Index 0 is white and index 1 black, so taking the raw bits for brightness would invert
        // the picture. The pixels 1, 0, 1 must give black, white, black.
        mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
        mono.setPixel(0, 0, 1);
        mono.setPixel(1, 0, 0);
        mono.setPixel(2, 0, 1);
        QTest::newRow("1-bit PNG") << encode(mono, "PNG") << QVector<uint>{0x000000, 0xFFFFFF, 0x000000} << 0;
        QTest::newRow("1-bit BMP") << encode(mono, "BMP") << QVector<uint>{0x000000, 0xFFFFFF, 0x000000} << 0;

        const QImage q = quadrants(16, 16);
        const QVector<uint> corners{0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF};   // checked at the quadrants' corners
        // JPEG loses detail even at quality 100, so each channel may be off by 12. The other
        // formats must match exactly.
        QTest::newRow("JPEG") << encode(q, "JPEG", 100) << corners << 12;
        QTest::newRow("BMP") << encode(q, "BMP") << corners << 0;
        QTest::newRow("GIF") << gif(q) << corners << 0;
    }

    void bitmap_from_image()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QVector<uint>, expected);
        QFETCH(int, tolerance);
        QVERIFY((PrinterService::print({b64(bytes), "Label", 1}).sent));
        const SpoolerCall* s = _sim->find("stretch_dib_bits");
        QVERIFY(s);
        const Dib& d = s->dib;
        QCOMPARE(d.pixels.size(), size_t(d.width) * size_t(d.height));
        QVector<uint> got;
        // Only the 16 x 16 pictures have this width. Their four outermost pixels, 0, 15, 240 and
        // 255, lie far from the borders between the quadrants, where JPEG blurs the colours. The
        // small pictures are compared pixel by pixel.
        if (d.width == 16) {
            for (int i : {0, 15, 15 * 16, 15 * 16 + 15})
                got << d.pixels[size_t(i)];
        } else {
            for (std::uint32_t p : d.pixels)
                got << p;
        }
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            // The channels are compared one at a time, because the tolerance applies to each: a
            // step of 1 in red would be 65536 in the whole number.
            for (int shift : {0, 8, 16}) {
                const int a = int((got[i] >> shift) & 0xFF);
                const int b = int((expected[i] >> shift) & 0xFF);
                if (std::abs(a - b) > tolerance)
                    QFAIL(qPrintable(QStringLiteral("pixel %1: %2, expected %3").arg(i).arg(got[i], 6, 16, QLatin1Char('0'))
                                         .arg(expected[i], 6, 16, QLatin1Char('0'))));
            }
            // The top byte is outside the three shifts above, so it is checked here; it must be 0
            // and not a leftover alpha value.
            QCOMPARE(got[i] >> 24, 0u);
        }
    }
};

QTEST_MAIN(TestPrintWindows)
#include "test_print_windows.moc"
