// The image text of a print request through PrinterService::print: Base64 and
// image decoding, then the Linux preview (written to a scratch file, the
// opener a no-op stub) and the Windows sequence on the simulated spooler;
// where both printed, the preview holds the very bitmap the printer got.
//
// Inputs are Base64 text, as the server sends them. The custom mutator
// mostly mutates the decoded bytes and encodes them again, so the image
// decoders see image-like data; now and then it mutates the text itself, so
// the Base64 decoder sees broken text too.
#include "fuzz_support.h"
#include "label_bitmap.h"
#include "os/desktop.h"
#include "os/platform.h"
#include "printer_service.h"
#include "scratch_desktop.h"
#include "spooler_sim.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

const QString PRINTER = QStringLiteral("Zelvik Label 58x40");
QString g_preview;
// A folder where the preview file would be: the write fails after the image
// was decoded and encoded as PNG, and no opener is started.
QString g_blocked_preview;
ScratchDesktop* g_desktop = nullptr;
// One input in this many (chosen by its content, so a replay takes the same
// road) writes the preview and starts the opener. Starting a process costs
// far more than everything else an input does; the rest stop at the write.
constexpr std::size_t OPENER_EVERY = 16;

// The stub opener exits at once. Without an event loop the agent collects its
// openers only at its next start, so this process collects what is left at
// exit (and, as a child subreaper, anything the opener left behind).
void collect_openers(bool wait_all)
{
    while (true) {
        const pid_t pid = waitpid(-1, nullptr, wait_all ? 0 : WNOHANG);
        if (pid <= 0)
            return;
    }
}

void collect_all_openers()
{
    collect_openers(true);
}

void install_stub_opener()
{
    const QString bin = QDir(fuzz_scratch_dir()).filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile stub(QDir(bin).filePath(QStringLiteral("xdg-open")));
    if (!stub.open(QIODevice::WriteOnly) || stub.write("#!/bin/sh\nexit 0\n") < 0)
        fuzz_fail("writing the xdg-open stub", stub.errorString());
    stub.close();
    stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + (path.isEmpty() ? QByteArray() : ":" + path));
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit(collect_all_openers);
}

QString lines_text(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n'));
}

bool is_preparation_failure(const QStringList& lines)
{
    return lines.size() == 1 && lines[0].startsWith(QStringLiteral("[PrinterService] Ошибка подготовки к печати: "));
}

// Linux: the preview file (a PNG) and the saved-file line on success; one
// failure line otherwise. Answers whether the image decoded; *written gets
// the preview as read back.
bool check_linux(const std::string& text, bool start_opener, QImage* written_out)
{
    const ScopedOsName linux_os("Linux");
    g_desktop->preview = (start_opener ? g_preview : g_blocked_preview).toStdString();
    QFile::remove(g_preview);
    const bool ok = PrinterService::print({Json(text), Json(), 1}).sent;
    const QStringList lines = fuzz_take_console_lines();
    FUZZ_CHECK(start_opener || !ok, QStringLiteral("written into a folder"));
    if (ok) {
        FUZZ_CHECK(lines == QStringList{QStringLiteral("[PrinterService] Тестовый файл сохранен: ") + g_preview}, lines_text(lines));
        QImage written;
        FUZZ_CHECK(written.load(g_preview, "PNG"), QStringLiteral("the preview is not a PNG"));
        FUZZ_CHECK(!written.isNull() && written.width() > 0 && written.height() > 0, QString());
        *written_out = written;
        return true;
    }
    FUZZ_CHECK(lines.size() == 1, lines_text(lines));
    if (is_preparation_failure(lines))
        return false;
    // Decoded, but the preview could not be written (the folder in its way,
    // or an image the PNG writer refuses): the Linux failure line.
    FUZZ_CHECK(lines[0].startsWith(QStringLiteral("[PrinterService] Ошибка вызова xdg-open в Linux: ")), lines_text(lines));
    return true;
}

// Windows on the simulated spooler: a finished document with one page per
// copy drawn inside the printable area, or one failure line; never a handle
// left open.
bool check_windows(const std::string& text, int copies, Dib* printed)
{
    SimSpooler spooler;
    spooler.printers = {PRINTER.toStdString()};
    spooler.default_printer = PRINTER.toStdString();
    bool ok = false;
    {
        const ScopedSpooler sim(&spooler);
        const ScopedOsName windows("Windows");
        ok = PrinterService::print({Json(text), Json(), Json(copies)}).sent;
    }
    const QStringList lines = fuzz_take_console_lines();

    FUZZ_CHECK(spooler.open_printer_count() == 0, QStringLiteral("printer handle left open"));
    FUZZ_CHECK(spooler.open_dc_count() == 0, QStringLiteral("device context left open"));
    FUZZ_CHECK(spooler.open_doc_count() == 0, QStringLiteral("document left started"));
    if (is_preparation_failure(lines)) {
        FUZZ_CHECK(!ok && spooler.calls.empty(), lines_text(lines));
        return false;
    }
    const QString announcement = QStringLiteral("[PrinterService] Отправка на принтер Windows: %1, копий: %2").arg(PRINTER).arg(copies);
    FUZZ_CHECK(!lines.isEmpty(), QString());
    if (ok) {
        FUZZ_CHECK(lines == QStringList{announcement}, lines_text(lines));
        int pages = 0;
        for (const SpoolerCall& c : spooler.calls) {
            if (c.name != "stretch_dib_bits")
                continue;
            ++pages;
            FUZZ_CHECK(c.x >= 0 && c.y >= 0 && c.w >= 0 && c.h >= 0 && c.x + c.w <= spooler.horz_res
                           && c.y + c.h <= spooler.vert_res,
                       QStringLiteral("rectangle %1,%2 %3x%4").arg(c.x).arg(c.y).arg(c.w).arg(c.h));
            FUZZ_CHECK(c.dib.width > 0 && c.dib.height > 0
                           && c.dib.pixels.size() == std::size_t(c.dib.width) * std::size_t(c.dib.height),
                       QStringLiteral("bitmap %1x%2").arg(c.dib.width).arg(c.dib.height));
        }
        FUZZ_CHECK(pages == copies, QString::number(pages));
        for (const SpoolerCall& c : spooler.calls)
            if (c.name == "stretch_dib_bits") {
                *printed = c.dib;
                break;
            }
        FUZZ_CHECK(!spooler.calls.empty() && spooler.calls.back().name == "close_printer", QString());
        return true;
    }
    // Decoded but not printed: the Windows failure line, after the announcement if any.
    FUZZ_CHECK(lines.last().startsWith(QStringLiteral("[PrinterService] Ошибка печати на Windows: ")), lines_text(lines));
    FUZZ_CHECK(lines.size() == 1 || (lines.size() == 2 && lines[0] == announcement), lines_text(lines));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_init(argc, argv);
    install_stub_opener();
    g_preview = QDir(fuzz_scratch_dir()).filePath(QStringLiteral("last_sticker.png"));
    g_blocked_preview = QDir(fuzz_scratch_dir()).filePath(QStringLiteral("blocked/last_sticker.png"));
    if (!QDir().mkpath(g_blocked_preview))
        fuzz_fail("making the folder that blocks the preview", g_blocked_preview);
    static ScratchDesktop desktop(g_preview.toStdString());
    g_desktop = &desktop;
    static const ScopedDesktop scratch(&desktop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The image text arrives inside JSON, so it is always valid UTF-8.
    const std::string text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).toStdString();
    fuzz_take_console_lines();
    QImage preview;
    Dib printed;
    const bool linux_decoded = check_linux(text, std::hash<std::string>()(text) % OPENER_EVERY == 0, &preview);
    const bool windows_decoded = check_windows(text, static_cast<int>(size % 3), &printed);
    FUZZ_CHECK(linux_decoded == windows_decoded, QStringLiteral("the platforms disagree on decoding"));
    // One decode feeds both: the preview shows the label the printer gets,
    // size for size and pixel for pixel (laid on white as the bitmap is; a
    // preview stored with 8 bits a channel may round a deeper image by one).
    if (!preview.isNull() && printed.width > 0) {
        FUZZ_CHECK(preview.width() == printed.width && preview.height() == printed.height,
                   QStringLiteral("preview %1x%2, printed %3x%4").arg(preview.width()).arg(preview.height())
                       .arg(printed.width).arg(printed.height));
        Dib shown;
        QString error;
        FUZZ_CHECK(label_bitmap(preview, &shown, &error), error);
        for (std::size_t i = 0; i < shown.pixels.size(); ++i) {
            const std::uint32_t a = shown.pixels[i], b = printed.pixels[i];
            for (int shift : {0, 8, 16}) {
                const int d = int((a >> shift) & 0xff) - int((b >> shift) & 0xff);
                FUZZ_CHECK(std::abs(d) <= 1, QStringLiteral("pixel %1: preview %2, printed %3")
                                                 .arg(i).arg(a, 6, 16, QLatin1Char('0')).arg(b, 6, 16, QLatin1Char('0')));
            }
        }
    }
    collect_openers(false);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    QByteArray raw = QByteArray::fromBase64(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (rng() % 8 == 0 || raw.isEmpty())
        return LLVMFuzzerMutate(data, size, max_size);

    const std::size_t raw_max = max_size / 2;   // room for Base64 and line breaks
    if (static_cast<std::size_t>(raw.size()) > raw_max)
        raw.truncate(static_cast<qsizetype>(raw_max));
    const std::size_t raw_size = static_cast<std::size_t>(raw.size());
    raw.resize(static_cast<qsizetype>(raw_max));
    const std::size_t mutated = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(raw.data()), raw_size, raw_max);
    raw.truncate(static_cast<qsizetype>(mutated));

    QByteArray out = raw.toBase64();
    if (rng() % 4 == 0) {   // as mail-style encoders send it: broken into lines
        QByteArray wrapped;
        for (qsizetype i = 0; i < out.size(); i += 76)
            wrapped += out.mid(i, 76) + "\r\n";
        out = wrapped;
    }
    if (static_cast<std::size_t>(out.size()) > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.constData(), static_cast<std::size_t>(out.size()));
    return static_cast<std::size_t>(out.size());
}
