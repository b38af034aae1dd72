// Micro-benchmarks of the print path, each beside its floor in the same run:
//   print latency (Linux path) vs fromBase64 + QImage::fromData + PNG save,
//   the Windows path on a counting spooler (per document, per extra page),
//   _handle_message of a ~100 KB print_sticker vs toUtf8 + parse + MD5,
//   the dearest label that passes the decoder's bounds: decoding, and the
//   Linux path without the opener, vs fromData and fromData + PNG save.
//   bench-micro [--runs N] [--out FILE] [--worst-only] [--smoke]
//   bench-micro --store-token TOKEN | --labels DIR N   (helpers of the driver and of manual runs)
// Each result is one line "name<TAB>value<TAB>floor<TAB>unit" in FILE (or on
// standard output). The xdg-open stub of the bench is put first on PATH; the
// preview goes to a scratch folder, never to /tmp/last_sticker.png.
#include "bench_common.h"
#include "label_image.h"
#include "label_server.h"
#include "os/desktop.h"
#include "os/platform.h"
#include "os/spooler.h"
#include "printer_service.h"
#include "printer_service_test_access.h"
#include "scratch_desktop.h"
#include "secret_store.h"
#include "websocket_client.h"
#include "ws_thread_test_access.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

using namespace bench;

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --smoke: each row once, no warm-up (the test run's check that it runs).
bool g_smoke = false;
// A label that did not pass or print, or a signal that came wrong: the run
// still prints its table, and then ends with status 1.
bool g_failed = false;

void bench_failure(const std::string& what)
{
    std::fprintf(stderr, "bench-micro: %s\n", what.c_str());
    g_failed = true;
}

// Runs `a` and `b` alternately (after warm-ups) and answers their median times in ms.
std::pair<double, double> paired(int runs, const std::function<void()>& a, const std::function<void()>& b,
                                 const std::function<void()>& between = {}, double (*clock)() = now_ms)
{
    std::vector<double> ta, tb;
    const int warm_ups = g_smoke ? 0 : 3;
    for (int i = 0; i < runs + warm_ups; ++i) {
        double t0 = clock();
        a();
        double t1 = clock();
        if (between)
            between();
        double t2 = clock();
        b();
        double t3 = clock();
        if (between)
            between();
        if (i >= warm_ups) {
            ta.push_back(t1 - t0);
            tb.push_back(t3 - t2);
        }
    }
    return {median(ta), median(tb)};
}

// A spooler that only counts: the Windows path's own work is what is timed.
class CountingSpooler : public Spooler {
public:
    int horz = 464, vert = 320;
    long pages = 0;
    std::uint32_t touched = 0;
    bool enum_printers(std::vector<std::string>* n, std::string*) override { n->push_back("Bench"); return true; }
    bool get_default_printer(std::string* n, std::string*) override { *n = "Bench"; return true; }
    bool open_printer(const std::string&, PrinterHandle* p, std::string*) override { *p = 1; return true; }
    bool close_printer(PrinterHandle, std::string*) override { return true; }
    bool get_printer_state(PrinterHandle, PrinterState* state, std::string*) override
    {
        *state = PrinterState{};   // ready: the state read is part of what is timed
        return true;
    }
    bool create_dc(const std::string&, DeviceContext* dc, std::string*) override { *dc = 2; return true; }
    int get_device_caps(DeviceContext, int index) override { return index == GDI_HORZRES ? horz : vert; }
    bool start_doc(DeviceContext, const std::string&, std::string*) override { return true; }
    bool start_page(DeviceContext, std::string*) override { return true; }
    bool stretch_dib_bits(DeviceContext, int, int, int, int, const Dib& dib, std::string*) override
    {
        ++pages;
        touched ^= dib.pixels.empty() ? 0u : dib.pixels[dib.pixels.size() / 2];
        return true;
    }
    bool end_page(DeviceContext, std::string*) override { return true; }
    bool end_doc(DeviceContext, std::string*) override { return true; }
    bool abort_doc(DeviceContext, std::string*) override { return true; }
    bool delete_dc(DeviceContext, std::string*) override { return true; }
};

FILE* g_out = stdout;

void result(const QString& name, double value, double floor, const char* unit)
{
    std::fprintf(g_out, "%s\t%.4f\t%.4f\t%s\n", qPrintable(name), value, floor, unit);
    std::fflush(g_out);
}

// Main-thread time is what a label costs the tray: the CPU time of this
// thread, so that other work on the machine does not count.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The image bytes a print_sticker of at most 16 MiB can carry (Base64, and
// room for the rest of the message).
constexpr qsizetype LARGEST_LABEL_BYTES = (16 * 1024 * 1024 - 1024) / 4 * 3;

// As many pixels as the decoder takes, and square: every scan of a
// progressive JPEG covers the most blocks.
constexpr int WORST_SIDE = 2449;

QImage noise(int w, int h, QImage::Format format, std::uint32_t seed)
{
    QImage img(w, h, format);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y)
        rng.fillRange(reinterpret_cast<quint32*>(img.scanLine(y)), img.bytesPerLine() / 4);
    return img;
}

QByteArray progressive_jpeg(const QImage& img, int quality)
{
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(quality);
    writer.write(img);
    return jpeg;
}

bool passes(const QByteArray& bytes)
{
    QImage image;
    QString error;
    return bytes.size() <= LARGEST_LABEL_BYTES && decode_label_image(bytes, &image, &error);
}

// A progressive JPEG of noise whose last scan (the refinement bits of every
// luminance block, the dearest to decode) is repeated as often as the bounds
// let it.
QByteArray worst_progressive_jpeg(QImage::Format format)
{
    const QByteArray jpeg = progressive_jpeg(noise(WORST_SIDE, WORST_SIDE, QImage::Format_RGB32, 11).convertToFormat(format), 90);
    const qsizetype last_scan = jpeg.lastIndexOf("\xff\xda");
    const qsizetype end = jpeg.lastIndexOf("\xff\xd9");
    const QByteArray scan = jpeg.mid(last_scan, end - last_scan);
    for (int repeats = MAX_JPEG_SCANS; repeats >= 0; --repeats) {
        QByteArray out = jpeg;
        for (int i = 0; i < repeats; ++i)
            out.insert(end, scan);
        if (passes(out))   // a refusal costs nothing: going down, only the first that passes is decoded
            return out;
    }
    return QByteArray();
}

// A PNG of noise, as much of it as fits the message: random bytes in every
// pixel if they fit, else in fewer bytes of each pixel, else in every other
// pixel; the rest opaque white.
QByteArray noise_png(QImage::Format format)
{
    const QImage random = noise(WORST_SIDE, WORST_SIDE, format, 13);
    const int bytes = random.depth() / 8;
    for (int stride = 1; stride <= 4; ++stride) {
        for (int keep = bytes; keep >= 1; --keep) {
            QImage img = random;
            for (int y = 0; y < img.height(); ++y) {
                uchar* p = img.scanLine(y);
                for (int x = 0; x < img.width(); ++x)
                    for (int k = (x % stride) ? 0 : keep; k < bytes; ++k)
                        p[x * bytes + k] = 0xFF;
            }
            const QByteArray png = png_bytes(img);
            if (png.size() <= LARGEST_LABEL_BYTES)
                return png;
        }
    }
    return QByteArray();
}

struct WorstLabel {
    const char* name;
    QByteArray bytes;
};

// The dearest labels found within the bounds. Of those tried, a 16-bit PNG
// of noise costs the most (48 MB of pixels to inflate, then to convert for
// the preview) and a grey progressive JPEG the most of the JPEGs; baseline
// JPEG of noise at quality 100, a colour progressive one and an 8-bit PNG of
// noise cost less.
std::vector<WorstLabel> worst_labels()
{
    std::vector<WorstLabel> out;
    out.push_back({"16-bit RGBA PNG of noise", noise_png(QImage::Format_RGBA64)});
    out.push_back({"grey progressive JPEG of noise, refinement scans to the block bound",
                   worst_progressive_jpeg(QImage::Format_Grayscale8)});
    for (const WorstLabel& l : out)
        if (!passes(l.bytes))
            bench_failure(std::string("the worst label \"") + l.name + "\" does not pass the bounds");
    return out;
}

// Each of the dearest labels: decoding alone (on a system that cannot print,
// so nothing else is done), then the whole Linux path without the opener.
// The floors: Qt decoding the same bytes, and that plus the PNG save at Qt's
// usual level (what the preview cost before its bounds).
void worst_label_rows(int runs, const QString& preview, const QString& floor_path)
{
    runs = g_smoke ? 1 : std::max(3, runs / 4);   // a second or so each
    struct NoOpener : ScratchDesktop {
        using ScratchDesktop::ScratchDesktop;
        bool start_detached(const std::string&, const std::vector<std::string>&, std::string*) override { return true; }
    } quiet(preview.toStdString());
    const ScopedDesktop no_opener(&quiet);
    std::optional<ScopedOsName> system;
    for (const WorstLabel& label : worst_labels()) {
        const Json b64 = label.bytes.toBase64().toStdString();
        const auto floor_decode = [&] {
            const std::string& text = b64.get_ref<const std::string&>();
            return QImage::fromData(QByteArray::fromBase64(QByteArray::fromRawData(text.data(), qsizetype(text.size()))));
        };
        bool ok = true;
        system.emplace("Plan9");
        const auto [decode, decode_floor] = paired(runs,
            [&] { PrinterService::print({b64, Json(), Json(1)}); },
            [&] { ok = !floor_decode().isNull() && ok; }, {}, thread_cpu_ms);
        system.emplace("Linux");
        const auto [whole, whole_floor] = paired(runs,
            [&] { ok = PrinterService::print({b64, Json(), Json(1)}).sent && ok; },
            [&] { ok = floor_decode().save(floor_path, "PNG") && ok; }, {}, thread_cpu_ms);
        if (!ok)
            bench_failure(std::string("the worst label \"") + label.name + "\" did not print");
        const QString name = QStringLiteral("worst label (%1, %2 MB): ").arg(QLatin1String(label.name)).arg(label.bytes.size() / 1e6, 0, 'f', 1);
        result(name + QStringLiteral("decode, main-thread CPU"), decode, decode_floor, "ms");
        result(name + QStringLiteral("decode and Linux preview, main-thread CPU"), whole, whole_floor, "ms");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 31;
    bool worst_only = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--worst-only")
            worst_only = true;
        else if (a == "--smoke")
            g_smoke = true;
        else if (a == "--out" && i + 1 < argc)
            g_out = std::fopen(argv[++i], "w");
        else if (a == "--labels" && i + 2 < argc) {
            // Writes N distinct 464x320 greyscale labels (label-0000.png, ...) for manual runs.
            const QString dir = QString::fromLocal8Bit(argv[++i]);
            const int n = std::atoi(argv[++i]);
            for (int k = 0; k < n; ++k) {
                QFile f(QStringLiteral("%1/label-%2.png").arg(dir).arg(k, 4, 10, QLatin1Char('0')));
                if (!f.open(QIODevice::WriteOnly) || f.write(png_bytes(label_image(464, 320, LabelKind::Grey, 1000 + k))) < 0)
                    return 1;
            }
            return 0;
        } else if (a == "--store-token" && i + 1 < argc) {
            // Puts the bench's token where the agent reads it, through the agent's own store.
            KeychainSecretStore store(20000);
            QString error;
            if (store.write_token(QString::fromLocal8Bit(argv[++i]), &error))
                return 0;
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    if (!g_out)
        return 2;
    qputenv("PATH", QByteArray(BENCH_STUBS) + ':' + qgetenv("PATH"));
    qunsetenv("ZELVIK_BENCH_OPEN_RECORD");
    QTemporaryDir scratch;
    const QString preview = scratch.filePath(QStringLiteral("last_sticker.png"));
    const QString floor_path = scratch.filePath(QStringLiteral("floor.png"));
    ScratchDesktop desktop(preview.toStdString());
    const ScopedDesktop in_place(&desktop);
    if (worst_only) {
        worst_label_rows(runs, preview, floor_path);
        return g_failed ? 1 : 0;
    }

    struct Size { int w, h; };
    const Size sizes[] = {{464, 320}, {685, 472}};
    const LabelKind kinds[] = {LabelKind::Mono, LabelKind::Grey, LabelKind::Rgba};

    // Labels at a packing line come seconds apart, so each timed print starts
    // once the previous run's opener has ended and been collected (untimed):
    // back to back, the stub openers of earlier runs would be competing for
    // the CPU with the one being started.
    const auto openers_done = [] {
        for (int i = 0; i < 1000 && uncollected_processes() > 0; ++i) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
    };

    // Print latency, Linux path.
    std::optional<ScopedOsName> system;
    system.emplace("Linux");
    for (const Size& s : sizes) {
        for (LabelKind k : kinds) {
            const QByteArray png = png_bytes(label_image(s.w, s.h, k, 7));
            const Json b64 = png.toBase64().toStdString();
            bool ok = true;
            const auto [agent, floor] = paired(runs,
                [&] { ok = PrinterService::print({b64, Json(), Json(1)}).sent && ok; },
                [&] {
                    const std::string& text = b64.get_ref<const std::string&>();
                    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
                    const QImage img = QImage::fromData(raw);
                    ok = img.save(floor_path, "PNG") && ok;
                },
                openers_done);
            if (!ok)
                bench_failure("a print failed");
            result(QStringLiteral("print %1x%2 %3 (%4 KB)").arg(s.w).arg(s.h).arg(QLatin1String(kind_name(k)))
                       .arg(png.size() / 1024.0, 0, 'f', 1), agent, floor, "ms");
        }
    }

    // The same path with the opener's start left out: what the rest costs.
    {
        struct NoOpener : ScratchDesktop {
            using ScratchDesktop::ScratchDesktop;
            bool start_detached(const std::string&, const std::vector<std::string>&, std::string*) override { return true; }
        } quiet(preview.toStdString());
        const ScopedDesktop no_opener(&quiet);
        for (LabelKind k : kinds) {
            const QByteArray png = png_bytes(label_image(464, 320, k, 7));
            const Json b64 = png.toBase64().toStdString();
            const auto [agent, floor] = paired(runs,
                [&] { PrinterService::print({b64, Json(), Json(1)}); },
                [&] {
                    const std::string& text = b64.get_ref<const std::string&>();
                    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
                    QImage::fromData(raw).save(floor_path, "PNG");
                });
            result(QStringLiteral("of which: 464x320 %1 without starting the opener").arg(QLatin1String(kind_name(k))), agent, floor, "ms");
        }
    }

    // What the Linux path spends on starting the opener alone.
    {
        const auto [start, none] = paired(runs,
            [&] { std::string error; desktop.start_detached("xdg-open", {preview.toStdString()}, &error); },
            [] {}, openers_done);
        result(QStringLiteral("of which: starting xdg-open (posix_spawn)"), start, 0.0, "ms");
        // The fastest start is what it costs when a CPU is free at once; the
        // median above also holds the wait of the new process for a CPU.
        double fastest = 1e9;
        for (int i = 0; i < runs; ++i) {
            openers_done();
            std::string error;
            const double t0 = now_ms();
            desktop.start_detached("xdg-open", {preview.toStdString()}, &error);
            fastest = std::min(fastest, now_ms() - t0);
        }
        result(QStringLiteral("of which: starting xdg-open, fastest of %1").arg(runs), fastest, 0.0, "ms");
    }

    worst_label_rows(runs, preview, floor_path);

    // Windows path on the counting spooler: one page, and each page after it.
    CountingSpooler spooler;
    std::optional<ScopedSpooler> counting;
    counting.emplace(&spooler);
    system.emplace("Windows");
    for (const Size& s : sizes) {
        spooler.horz = s.w;
        spooler.vert = s.h;
        for (LabelKind k : {LabelKind::Mono, LabelKind::Rgba}) {
            const QImage img = QImage::fromData(png_bytes(label_image(s.w, s.h, k, 7)));
            const auto [one, floor] = paired(runs,
                [&] { PrinterServiceTestAccess::print_windows(img, Json("Bench"), Json(1)); },
                [&] { spooler.touched ^= img.convertToFormat(QImage::Format_RGB32).pixel(s.w / 2, s.h / 2); });
            const auto [ten, one_again] = paired(runs,
                [&] { PrinterServiceTestAccess::print_windows(img, Json("Bench"), Json(10)); },
                [&] { PrinterServiceTestAccess::print_windows(img, Json("Bench"), Json(1)); });
            const QString name = QStringLiteral("windows %1x%2 %3").arg(s.w).arg(s.h).arg(QLatin1String(kind_name(k)));
            result(name + QStringLiteral(": document of 1 page"), one, floor, "ms");
            result(name + QStringLiteral(": each further page"), (ten - one_again) / 9.0 * 1000.0, 0.0, "us");
        }
    }
    counting.reset();
    system.reset();

    // _handle_message of a ~100 KB print_sticker.
    {
        QByteArray bytes(75 * 1024, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(QRandomGenerator::global()->bounded(256));
        const QString m1 = LabelServer::print_message(bytes);
        bytes[0] = char(bytes[0] ^ 1);
        const QString m2 = LabelServer::print_message(bytes);
        WebSocketClientThread t(QStringLiteral("wss://localhost/ws/agent"), QStringLiteral("token"));
        QObject receiver;
        long received = 0;
        QObject::connect(&t, &WebSocketClientThread::print_signal, &receiver, [&received](const Json&) { ++received; },
                         Qt::QueuedConnection);
        bool flip = false;
        std::uint32_t sink = 0;
        const auto [agent, floor] = paired(runs * 4,
            [&] { flip = !flip; WsThreadTestAccess::handle_message(t, flip ? m1 : m2); },
            [&] {
                const QByteArray utf8 = (flip ? m1 : m2).toUtf8();
                const Json j = Json::parse(utf8.constData(), utf8.constData() + utf8.size());
                sink ^= quint8(QCryptographicHash::hash(utf8, QCryptographicHash::Md5).at(0)) ^ quint32(j.size());
            },
            [] { QCoreApplication::sendPostedEvents(); });
        if (received < runs * 4)
            bench_failure("print_signal came " + std::to_string(received) + " times");
        result(QStringLiteral("_handle_message, print_sticker of %1 KB").arg(m1.size() / 1024), agent, floor, "ms");
        if (sink == 0xFFFFFFFF)
            std::fprintf(stderr, "\n");
    }
    if (g_out != stdout)
        std::fclose(g_out);
    return g_failed ? 1 : 0;
}
