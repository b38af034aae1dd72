// The Windows bench's eye on the tray (scripts/lib/wine-bench): the status
// circle's pure colours in the tray strip, read from the X server every
// millisecond, as the driver reads them for the Linux rows.
//   bench-tray-watch --since EPOCH_MS [--timeout S]   the ms from EPOCH_MS to
//                                                    the first circle shown
//   bench-tray-watch --empty [--timeout S]          until the tray shows none
// Exit status 1 when the timeout passes first.
#include "xscreen.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

long long epoch_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The agent's circle is red until it connects, then green; the floor's red.
int circle_pixels(XScreen& screen) { return screen.pixels(0xFF0000u) + screen.pixels(0x008000u); }

} // namespace

int main(int argc, char** argv)
{
    long long since = -1;
    bool empty = false;
    int timeout_s = 60;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--since" && i + 1 < argc)
            since = std::atoll(argv[++i]);
        else if (a == "--empty")
            empty = true;
        else if (a == "--timeout" && i + 1 < argc)
            timeout_s = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench-tray-watch --since EPOCH_MS | --empty [--timeout S]\n");
            return 2;
        }
    }
    if (since < 0 && !empty) {
        std::fprintf(stderr, "bench-tray-watch: --since or --empty\n");
        return 2;
    }
    XScreen screen;
    if (!screen.open(QString::fromLocal8Bit(qgetenv("DISPLAY")))) {
        std::fprintf(stderr, "bench-tray-watch: cannot open the display\n");
        return 2;
    }
    const long long deadline = epoch_ms() + timeout_s * 1000LL;
    while (epoch_ms() < deadline) {
        const int n = circle_pixels(screen);
        if (empty ? n == 0 : n >= 4) {
            if (!empty)
                std::printf("%lld\n", epoch_ms() - since);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}
