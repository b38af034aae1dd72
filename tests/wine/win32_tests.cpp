// The agent's Windows layers run against a real Win32 implementation (Wine):
// the autostart sequence on the real registry, the print sequence on the real
// spooler and a PostScript printer driver. Each command does one step; the
// driving script (scripts/lib/wine-tests) sets the stage with Wine's own tools,
// captures this program's standard output byte for byte and checks what
// the step left behind.
//
// Commands (exit status 0 = the operation answered yes, 1 = no, 2 = misuse):
//   autostart-set on|off [real-path]   AutostartManager::set_autostart
//   autostart-query                    AutostartManager::is_autostart_enabled
//   policy-key                         the administrator's key read through the
//                                      registry seam: "open <code>", or one
//                                      "<value> <code>[ <data>]" line per value
//   run-value                          the Run key's ZelvikAgent value, read directly
//   printers                           spooler_printer_names(), one "= name" line each
//   print <printer> <copies JSON>      print_windows_dib with the test label;
//                                      printer: default (null), empty (""),
//                                      label (LABEL_PRINTER) or missing
//   printer-caps                       device facts of the default printer
//   check-page <PGM file>              a rendered page shows the label where the
//                                      fit rectangle says (exit 0 = yes)
//   print-bars <w> <h>                 print_windows_dib with a w x h barcode-like
//                                      label (2-dot bars) on the default printer
//   check-bars <PGM file> <w> <h> one-to-one|fit
//                                      that label's rendered page: one-to-one,
//                                      every pixel of the printable area as the
//                                      label centred and evenly clipped puts it
//                                      (differing pixels, columns, rows and
//                                      bars changing width are printed); fit,
//                                      the label's extent and bar edges where
//                                      the fit rectangle puts them
//   label-bmp <file>                   writes the test label as a BMP file (what
//                                      the label server sends the real agent)
//   trust-root <PEM file>              adds its certificates to the machine's
//                                      ROOT store (Wine's chain engine needs it)
//   credentials                        the user's stored credentials, one
//                                      "target<TAB>user<TAB>blob" line each
//                                      (control bytes of the blob as \xNN)
//   credential-set <target> <text>     a generic credential as QtKeychain
//                                      writes one (blob: the text's bytes)
//   credential-set-utf16 <target> <text>
//                                      a generic credential as cmdkey writes
//                                      one (blob: the text as UTF-16LE; "\0"
//                                      in it stands for a NUL)
//   credential-delete <target>         removes that generic credential
//   work-offline on|off                sets or clears the label printer's
//                                      "work offline" attribute (SetPrinter 2)
//   instance-claim <squat>             claim_single_instance after the name was
//                                      taken: none, own-global (this user's agent
//                                      of another session), foreign-owner,
//                                      other-kind; prints the answer
//   close-event <squat>                create_close_event after the name was
//                                      taken: none, event-set, other-kind
//   close-agent                        sets a running agent's close event, as
//                                      the installer does
//   program-facts <exe file>           the version resource (fixed version and
//                                      the strings inventory tools show) and
//                                      how many icons the program carries
//   hold-file <file> <seconds>         keeps the file open for reading, shared
//                                      for reading only (as a running program's
//                                      image is), says "held", then waits
//   hold-close-event <seconds>         holds the close event's name (set), as
//                                      a foreign program could, says "held"
//   run-command-line <line>            CreateProcess on the line as given, waits,
//                                      prints "status <exit code>"
//   pending-renames                    the replacements registered for the next
//                                      restart, "<from> -> <to>" per line
//   job-state                          a document on the label printer through
//                                      the spooler seam: StartDoc's job id,
//                                      GetJob for it while spooling and after
//                                      EndDoc, and for an id never given
#include "autostart.h"
#include "os/close_request.h"
#include "os/instance.h"
#include "os/platform.h"
#include "os/policy_source.h"
#include "os/registry.h"
#include "os/wide.h"
#include "print_windows.h"

#include <windows.h>
#include <wincred.h>
#include <wincrypt.h>
#include <winspool.h>
#include <sddl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Where an installed agent could live: blanks and Cyrillic letters in the path.
const char* const AGENT_PATH = "C:\\Program Files\\Зелвик Агент\\zelvik-agent.exe";
// The printer the driving script registers, and a name no spooler knows.
const char* const LABEL_PRINTER = "Zelvik Label 58x40";
const char* const MISSING_PRINTER = "Нет такого принтера";

// The test label: 200 x 100 pixels, white with black marks at known places.
// The marks are of different sizes in every corner, so a shift, a flip or a
// wrong scale moves at least one of them.
constexpr int LABEL_W = 200;
constexpr int LABEL_H = 100;

struct Mark {
    int x0, y0, x1, y1;   // pixel rectangle [x0, x1) x [y0, y1)
    std::uint32_t colour;
};

// Black is given in both forms of the unused top byte: 0x00 as a BI_RGB DIB
// documents it, 0xFF as Qt's RGB32 images carry it.
const Mark MARKS[] = {
    {0, 0, 6, 6, 0x00000000},          // top-left corner: the fit rectangle's origin
    {194, 94, 200, 100, 0xFF000000},   // bottom-right corner: its far edges
    {10, 10, 40, 30, 0xFF000000},
    {150, 60, 190, 90, 0x00000000},
    {96, 45, 104, 55, 0x00000000},     // centre
};

// Where the label had transparent pixels the agent has composited them onto
// white before it builds the bitmap; both forms of white must print as paper.
constexpr std::uint32_t WHITE_DIB = 0x00FFFFFF;
constexpr std::uint32_t WHITE_RGB32 = 0xFFFFFFFF;

Dib test_label()
{
    Dib dib;
    dib.width = LABEL_W;
    dib.height = LABEL_H;
    dib.pixels.assign(static_cast<size_t>(LABEL_W) * LABEL_H, WHITE_DIB);
    for (int y = LABEL_H / 2; y < LABEL_H; ++y)
        for (int x = 0; x < LABEL_W; ++x)
            dib.pixels[static_cast<size_t>(y) * LABEL_W + x] = WHITE_RGB32;
    for (const Mark& m : MARKS)
        for (int y = m.y0; y < m.y1; ++y)
            for (int x = m.x0; x < m.x1; ++x)
                dib.pixels[static_cast<size_t>(y) * LABEL_W + x] = m.colour;
    return dib;
}

void out(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "zelvik-win32-tests: bad command line (see the head of win32_tests.cpp)\n");
    return 2;
}

int answer(bool yes)
{
    return yes ? 0 : 1;
}

// --- autostart ---

int run_value()
{
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY).c_str(), 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        out("no-key");
        return 0;
    }
    if (rc != ERROR_SUCCESS) {
        out("error " + std::to_string(rc));
        return 1;
    }
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring name = widen(APP_NAME);
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        RegCloseKey(key);
        out("absent");
        return 0;
    }
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        out("error " + std::to_string(rc));
        return 1;
    }
    if (type != REG_SZ) {
        out("type " + std::to_string(type));
        return 0;
    }
    // REG_SZ must be stored with exactly one terminating null.
    const size_t chars = size / sizeof(wchar_t);
    const auto* text = reinterpret_cast<const wchar_t*>(data.data());
    const bool terminated = size % sizeof(wchar_t) == 0 && chars > 0 && text[chars - 1] == L'\0'
        && std::wcslen(text) == chars - 1;
    out(std::string(terminated ? "REG_SZ " : "REG_SZ-unterminated ") + narrow(std::wstring(text, std::wcslen(text))));
    return 0;
}

int autostart(int argc, char** argv)
{
    const std::string cmd = argv[1];
    if (cmd == "autostart-query" && argc == 2)
        return answer(AutostartManager::is_autostart_enabled());
    if (cmd != "autostart-set" || argc < 3 || argc > 4)
        return usage();
    const std::string state = argv[2];
    if (state != "on" && state != "off")
        return usage();
    std::optional<ScopedExecutablePath> installed;
    if (argc == 4) {
        if (std::strcmp(argv[3], "real-path") != 0)
            return usage();
    } else {
        installed.emplace(AGENT_PATH);
    }
    return answer(AutostartManager::set_autostart(state == "on"));
}

// --- the administrator's settings (HKLM policy key) ---

int policy_key()
{
    Registry& registry = platform_registry();
    RegKey key = 0;
    long rc = registry.open_local_machine_key(POLICY_KEY, RegAccess::read, &key);
    if (rc != WIN_ERROR_SUCCESS) {
        out("open " + std::to_string(rc));
        return 0;
    }
    for (const char* name : {POLICY_VALUE_TOKEN, POLICY_VALUE_PRINTER}) {
        std::string text;
        rc = registry.read_string_value(key, name, &text);
        out(std::string(name) + " " + std::to_string(rc) + (rc == WIN_ERROR_SUCCESS ? " " + text : ""));
    }
    std::uint32_t flag = 0;
    rc = registry.read_dword_value(key, POLICY_VALUE_AUTOSTART, &flag);
    out(std::string(POLICY_VALUE_AUTOSTART) + " " + std::to_string(rc)
        + (rc == WIN_ERROR_SUCCESS ? " " + std::to_string(flag) : ""));
    return answer(registry.close_key(key) == WIN_ERROR_SUCCESS);
}

// --- printing ---

struct Caps {
    int horz_res = 0, vert_res = 0, dpi_x = 0, dpi_y = 0, offset_x = 0, offset_y = 0;
};

// Read straight from GDI for the default printer, apart from the code under test.
bool default_printer_caps(Caps* caps)
{
    wchar_t name[512];
    DWORD size = 512;
    if (!GetDefaultPrinterW(name, &size)) {
        std::fprintf(stderr, "GetDefaultPrinter failed: %lu\n", GetLastError());
        return false;
    }
    HDC dc = CreateDCW(L"WINSPOOL", name, nullptr, nullptr);
    if (!dc) {
        std::fprintf(stderr, "CreateDC failed: %lu\n", GetLastError());
        return false;
    }
    caps->horz_res = GetDeviceCaps(dc, HORZRES);
    caps->vert_res = GetDeviceCaps(dc, VERTRES);
    caps->dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
    caps->dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
    caps->offset_x = GetDeviceCaps(dc, PHYSICALOFFSETX);
    caps->offset_y = GetDeviceCaps(dc, PHYSICALOFFSETY);
    DeleteDC(dc);
    return true;
}

int print(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    const std::string which = argv[2];
    nlohmann::ordered_json printer;
    if (which == "default")
        printer = nullptr;
    else if (which == "empty")
        printer = "";
    else if (which == "label")
        printer = LABEL_PRINTER;
    else if (which == "missing")
        printer = MISSING_PRINTER;
    else
        return usage();
    const auto copies = nlohmann::ordered_json::parse(argv[3], nullptr, false);
    if (copies.is_discarded())
        return usage();
    return answer(print_windows_dib(test_label(), {nlohmann::ordered_json(), printer, copies}).sent);
}

// One "{question}: {answer}" line; answers yes.
bool told(const std::string& question, bool yes, const std::string& yes_text, const std::string& no_text)
{
    out(question + ": " + (yes ? yes_text : no_text));
    return yes;
}

int job_state()
{
    Spooler& spooler = current_spooler();
    std::string error;
    DeviceContext dc = 0;
    if (!spooler.create_dc(LABEL_PRINTER, &dc, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    bool ok = true;
    int job = 0;
    const bool started = spooler.start_doc_job(dc, "Zelvik_Sticker_58x40", &job, &error);
    ok &= told("StartDoc gives a job id", started && job > 0, "yes", "no");
    if (!started || job <= 0) {
        std::fprintf(stderr, "%s (job %d)\n", error.c_str(), job);
        spooler.delete_dc(dc, &error);
        return 1;
    }
    JobState state;
    bool read = spooler.get_job_state(LABEL_PRINTER, job, &state, &error);
    if (!read)
        std::fprintf(stderr, "GetJob while spooling: %s\n", error.c_str());
    std::fprintf(stderr, "while spooling: in_queue %d, status 0x%lx\n", state.in_queue ? 1 : 0,
                 static_cast<unsigned long>(state.status));
    ok &= told("while spooling", read && state.in_queue, "in the queue", "not read");

    Dib page = test_label();
    ok &= spooler.start_page(dc, &error) && spooler.stretch_dib_bits(dc, 0, 0, LABEL_W, LABEL_H, page, &error)
          && spooler.end_page(dc, &error) && spooler.end_doc(dc, &error);
    spooler.delete_dc(dc, &error);

    // The spooler hands the finished document on; it leaves the queue soon after.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        read = spooler.get_job_state(LABEL_PRINTER, job, &state, &error);
        if (!read) {
            std::fprintf(stderr, "GetJob after EndDoc: %s\n", error.c_str());
            break;
        }
        gone = !state.in_queue;
        if (!gone)
            Sleep(100);
    }
    ok &= told("after EndDoc", gone, "left the queue", "still there or not read");

    read = spooler.get_job_state(LABEL_PRINTER, job + 100000, &state, &error);
    ok &= told("a job id never given", read && !state.in_queue, "not in the queue", "read fails or found");
    if (!read)
        std::fprintf(stderr, "GetJob for an unknown id: %s\n", error.c_str());
    return ok ? 0 : 1;
}

struct Gray {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    int at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

bool read_pgm(const char* path, Gray* img)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    f >> magic;
    auto next_number = [&f](int* n) {
        f >> std::ws;
        while (f.peek() == '#') {
            std::string comment;
            std::getline(f, comment);
            f >> std::ws;
        }
        return static_cast<bool>(f >> *n);
    };
    int maxval = 0;
    if (magic != "P5" || !next_number(&img->w) || !next_number(&img->h) || !next_number(&maxval) || maxval != 255)
        return false;
    f.get();   // the single blank before the raster
    img->px.resize(static_cast<size_t>(img->w) * img->h);
    f.read(reinterpret_cast<char*>(img->px.data()), static_cast<std::streamsize>(img->px.size()));
    return f.gcount() == static_cast<std::streamsize>(img->px.size());
}

// Where the printable area sits on the rendered page. The PPD's printable
// area is the whole label; wineps anchors it at PostScript's origin, the
// paper's bottom-left, in whole device pixels, while the paper (113.39 pt
// = 319.7 pixels at 203 dpi) renders one row taller: the area's top is
// page.h - VERTRES rows down the page, a fraction of a pixel below the
// paper's top edge where PHYSICALOFFSETY (0) would put it. False, with a
// line saying so, when the page cannot hold the area.
bool printable_origin(const Caps& caps, const Gray& page, int* origin_x, int* origin_y)
{
    *origin_x = caps.offset_x;
    *origin_y = page.h - caps.vert_res;
    if (*origin_y < caps.offset_y || *origin_y > caps.offset_y + 1 || page.w < caps.horz_res
        || page.w > caps.horz_res + 1) {
        std::printf("the rendered page (%dx%d) does not fit the printable area (%dx%d)\n", page.w, page.h,
                    caps.horz_res, caps.vert_res);
        return false;
    }
    return true;
}

// The page shows the label inside the fit rectangle of the printer's printable
// area: every mark's dark pixels within one device pixel of where the
// rectangle puts them, and paper white everywhere else.
int check_page(const char* path)
{
    Caps caps;
    if (!default_printer_caps(&caps))
        return 2;
    Gray page;
    if (!read_pgm(path, &page)) {
        std::fprintf(stderr, "%s: not a readable 8-bit PGM page\n", path);
        return 2;
    }

    // The fit rectangle, worked out here on its own from HORZRES/VERTRES.
    const double scale = std::fmin(static_cast<double>(caps.horz_res) / LABEL_W,
                                   static_cast<double>(caps.vert_res) / LABEL_H);
    const int new_w = static_cast<int>(LABEL_W * scale);
    const int new_h = static_cast<int>(LABEL_H * scale);
    const int fx = (caps.horz_res - new_w) / 2;
    const int fy = (caps.vert_res - new_h) / 2;
    std::printf("page %dx%d, printable %dx%d at %dx%d dpi, offset %d,%d; fit rectangle (%d,%d) %dx%d\n", page.w,
                page.h, caps.horz_res, caps.vert_res, caps.dpi_x, caps.dpi_y, caps.offset_x, caps.offset_y, fx, fy,
                new_w, new_h);

    int origin_x = 0;
    int origin_y = 0;
    if (!printable_origin(caps, page, &origin_x, &origin_y))
        return 1;

    const int DARK = 128;
    const int LIGHT = 200;
    bool ok = true;
    // Expected page-pixel edges of each mark, from image pixels through the rectangle.
    struct Box {
        double x0, y0, x1, y1;
    };
    std::vector<Box> boxes;
    for (const Mark& m : MARKS) {
        boxes.push_back({origin_x + fx + m.x0 * static_cast<double>(new_w) / LABEL_W,
                         origin_y + fy + m.y0 * static_cast<double>(new_h) / LABEL_H,
                         origin_x + fx + m.x1 * static_cast<double>(new_w) / LABEL_W,
                         origin_y + fy + m.y1 * static_cast<double>(new_h) / LABEL_H});
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        int bx0 = page.w, by0 = page.h, bx1 = -1, by1 = -1;
        for (int y = std::max(0, static_cast<int>(b.y0) - 3); y < std::min(page.h, static_cast<int>(b.y1) + 4); ++y)
            for (int x = std::max(0, static_cast<int>(b.x0) - 3); x < std::min(page.w, static_cast<int>(b.x1) + 4);
                 ++x)
                if (page.at(x, y) < DARK) {
                    bx0 = std::min(bx0, x);
                    by0 = std::min(by0, y);
                    bx1 = std::max(bx1, x + 1);
                    by1 = std::max(by1, y + 1);
                }
        const bool placed = bx1 > 0 && std::fabs(bx0 - b.x0) <= 1.0 && std::fabs(by0 - b.y0) <= 1.0
            && std::fabs(bx1 - b.x1) <= 1.0 && std::fabs(by1 - b.y1) <= 1.0;
        std::printf("mark %zu: expected (%.1f,%.1f)-(%.1f,%.1f), found (%d,%d)-(%d,%d) %s\n", i, b.x0, b.y0, b.x1,
                    b.y1, bx0, by0, bx1, by1, placed ? "ok" : "WRONG");
        ok = ok && placed;
        // Solid inside: no hole, no grey.
        int holes = 0;
        for (int y = static_cast<int>(std::ceil(b.y0)) + 1; y < static_cast<int>(b.y1) - 1; ++y)
            for (int x = static_cast<int>(std::ceil(b.x0)) + 1; x < static_cast<int>(b.x1) - 1; ++x)
                if (page.at(x, y) >= DARK)
                    ++holes;
        if (holes) {
            std::printf("mark %zu: %d light pixels inside\n", i, holes);
            ok = false;
        }
    }
    // Everything that is no mark (more than a pixel away from one) is paper:
    // the white label, both forms of white, and the page around the rectangle.
    int stray = 0;
    for (int y = 0; y < page.h; ++y)
        for (int x = 0; x < page.w; ++x) {
            bool near_mark = false;
            for (const Box& b : boxes)
                near_mark = near_mark || (x >= b.x0 - 1.5 && x < b.x1 + 1.5 && y >= b.y0 - 1.5 && y < b.y1 + 1.5);
            if (!near_mark && page.at(x, y) < LIGHT) {
                if (stray < 5)
                    std::printf("not white at (%d,%d): %d\n", x, y, page.at(x, y));
                ++stray;
            }
        }
    if (stray) {
        std::printf("%d pixels outside the marks are not white\n", stray);
        ok = false;
    }
    return ok ? 0 : 1;
}

// --- the barcode label: pixel for pixel ---

// A barcode-like label of any size, black and white only: bars and spaces of
// 2-dot modules in a pseudo-random sequence across the whole label (runs of
// one to several modules, as a Code 128 symbol has), its first and last
// module black so its edges show where it lands. A few rows carry another
// sequence, the top and bottom rows among them, so a shift by a single row
// shows as well as one by a column.
constexpr int BAR_MODULE = 2;
constexpr std::uint32_t BAR_BLACK = 0x00000000;
constexpr std::uint32_t BAR_WHITE = 0x00FFFFFF;

bool other_sequence_row(int y, int h)
{
    return y == 0 || y == 2 || y == 3 || y == h - 1 || y == h - 3 || y % 64 == 17 || y % 64 == 19;
}

bool bar_black(int x, int y, int w, int h)
{
    const int module = x / BAR_MODULE;
    if (module == 0 || module == (w - 1) / BAR_MODULE)
        return true;
    const std::uint32_t seed = other_sequence_row(y, h) ? 0x9E3779B9u : 0x85EBCA6Bu;
    std::uint32_t v = static_cast<std::uint32_t>(module) * 0x27D4EB2Fu ^ seed;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 13;
    return (v & 1u) != 0;
}

Dib bar_label(int w, int h)
{
    Dib dib;
    dib.width = w;
    dib.height = h;
    dib.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            dib.pixels[static_cast<size_t>(y) * w + x] = bar_black(x, y, w, h) ? BAR_BLACK : BAR_WHITE;
    return dib;
}

// "<w> <h>": a label size from the command line; false when it is none.
bool label_size(const char* w_text, const char* h_text, int* w, int* h)
{
    *w = std::atoi(w_text);
    *h = std::atoi(h_text);
    return *w > 0 && *h > 0 && *w <= 4000 && *h <= 4000;
}

int print_bars(const char* w_text, const char* h_text)
{
    int w = 0, h = 0;
    if (!label_size(w_text, h_text, &w, &h))
        return usage();
    return answer(print_windows_dib(bar_label(w, h), {nlohmann::ordered_json(), nullptr, 1}).sent);
}

// Widths of the alternating dark and light runs of one row, from its first
// dark pixel to its last (the paper around the label is no run).
std::vector<int> runs(const std::vector<bool>& dark)
{
    std::vector<int> out;
    size_t first = 0, last = dark.size();
    while (first < last && !dark[first])
        ++first;
    while (last > first && !dark[last - 1])
        --last;
    for (size_t x = first; x < last; ++x) {
        if (x == first || dark[x] != dark[x - 1])
            out.push_back(0);
        ++out.back();
    }
    return out;
}

// One side of a label at its own size: centred on whole pixels (an odd
// pixel of margin after it), or clipped evenly (an odd pixel more from its
// end). Worked out here on its own, apart from the code under test.
struct Side {
    int dest = 0;   // first device pixel it covers
    int src = 0;    // first image pixel shown
    int n = 0;      // pixels shown
};

Side own_size(int image, int area)
{
    if (image <= area)
        return {(area - image) / 2, 0, image};
    return {0, (image - area) / 2, area};
}

const int DARK = 128;

// A label drawn pixel for pixel: every pixel of the printable area is the
// label's pixel that 1:1 placement puts there, or paper. Prints the page's
// facts, the differing pixels (with their columns and rows) and how many
// bars and spaces of the label's middle row come out of another width than
// they have in its shown part (the first and last, which meet the edges,
// left out).
int check_bars_one_to_one(const Caps& caps, const Gray& page, int origin_x, int origin_y, int w, int h)
{
    const Side sx = own_size(w, caps.horz_res);
    const Side sy = own_size(h, caps.vert_res);
    std::printf("label %dx%d 1:1 at (%d,%d), its part (%d,%d) %dx%d\n", w, h, sx.dest, sy.dest, sx.src, sy.src, sx.n,
                sy.n);
    long differing = 0;
    std::vector<bool> column_differs(static_cast<size_t>(caps.horz_res)), row_differs(static_cast<size_t>(caps.vert_res));
    for (int y = 0; y < caps.vert_res; ++y)
        for (int x = 0; x < caps.horz_res; ++x) {
            const int lx = x - sx.dest, ly = y - sy.dest;
            const bool inside = lx >= 0 && lx < sx.n && ly >= 0 && ly < sy.n;
            const bool want = inside && bar_black(sx.src + lx, sy.src + ly, w, h);
            if ((page.at(origin_x + x, origin_y + y) < DARK) != want) {
                if (differing < 5)
                    std::printf("(%d,%d) is %d, expected %s\n", x, y, page.at(origin_x + x, origin_y + y),
                                want ? "black" : "white");
                ++differing;
                column_differs[static_cast<size_t>(x)] = true;
                row_differs[static_cast<size_t>(y)] = true;
            }
        }
    std::printf("differing pixels %ld, columns %ld, rows %ld\n", differing,
                static_cast<long>(std::count(column_differs.begin(), column_differs.end(), true)),
                static_cast<long>(std::count(row_differs.begin(), row_differs.end(), true)));

    const int label_row = h / 2;
    std::vector<bool> want_row(static_cast<size_t>(sx.n)), got_row(static_cast<size_t>(caps.horz_res));
    for (int x = 0; x < sx.n; ++x)
        want_row[static_cast<size_t>(x)] = bar_black(sx.src + x, label_row, w, h);
    const int page_row = origin_y + sy.dest + label_row - sy.src;
    for (int x = 0; x < caps.horz_res; ++x)
        got_row[static_cast<size_t>(x)] = page.at(origin_x + x, page_row) < DARK;
    const std::vector<int> want = runs(want_row), got = runs(got_row);
    int changed = 0;
    int most = 0;   // dots
    for (size_t i = 1; i + 1 < want.size(); ++i) {
        const int off = i + 1 < got.size() ? std::abs(got[i] - want[i]) : want[i];
        changed += off != 0;
        most = std::max(most, off);
    }
    std::printf("label row %d: %d of %zu bars and spaces change width, by %d dot%s at most\n", label_row, changed,
                want.size() < 2 ? size_t(0) : want.size() - 2, most, most == 1 ? "" : "s");
    return differing == 0 && changed == 0 && got.size() == want.size() ? 0 : 1;
}

// A label well off the printable size, scaled to fit: the dark pixels fill
// the fit rectangle (within a pixel) and nothing outside it, and every edge
// between a bar and a space of the middle row sits within a pixel of where
// the rectangle's scale puts it.
int check_bars_fit(const Caps& caps, const Gray& page, int origin_x, int origin_y, int w, int h)
{
    const double scale = std::fmin(static_cast<double>(caps.horz_res) / w, static_cast<double>(caps.vert_res) / h);
    const int new_w = static_cast<int>(w * scale);
    const int new_h = static_cast<int>(h * scale);
    const int fx = (caps.horz_res - new_w) / 2;
    const int fy = (caps.vert_res - new_h) / 2;
    std::printf("label %dx%d scaled to fit: (%d,%d) %dx%d\n", w, h, fx, fy, new_w, new_h);

    int x0 = page.w, y0 = page.h, x1 = -1, y1 = -1;
    for (int y = 0; y < page.h; ++y)
        for (int x = 0; x < page.w; ++x)
            if (page.at(x, y) < DARK) {
                x0 = std::min(x0, x - origin_x);
                y0 = std::min(y0, y - origin_y);
                x1 = std::max(x1, x - origin_x + 1);
                y1 = std::max(y1, y - origin_y + 1);
            }
    const bool placed = std::abs(x0 - fx) <= 1 && std::abs(y0 - fy) <= 1 && std::abs(x1 - (fx + new_w)) <= 1
        && std::abs(y1 - (fy + new_h)) <= 1;
    std::printf("dark pixels in (%d,%d)-(%d,%d) %s\n", x0, y0, x1, y1, placed ? "ok" : "WRONG");

    const int label_row = h / 2;
    const int page_row = origin_y + fy + static_cast<int>((label_row + 0.5) * new_h / h);
    // The label's own edges count where paper lies beyond them.
    std::vector<double> want;
    for (int x = 0; x <= w; ++x) {
        const bool before = x > 0 && bar_black(x - 1, label_row, w, h);
        const bool after = x < w && bar_black(x, label_row, w, h);
        const double at = fx + x * static_cast<double>(new_w) / w;
        if (before != after && at > 0.5 && at < caps.horz_res - 0.5)
            want.push_back(at);
    }
    std::vector<int> got;
    for (int x = 1; x < caps.horz_res; ++x)
        if ((page.at(origin_x + x, page_row) < DARK) != (page.at(origin_x + x - 1, page_row) < DARK))
            got.push_back(x);
    int within = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (std::fabs(got[i] - want[i]) <= 1.0)
            ++within;
    std::printf("label row %d: %d of %zu edges within a pixel of the rectangle's (%zu found)\n", label_row, within,
                want.size(), got.size());
    return placed && got.size() == want.size() && within == static_cast<int>(want.size()) ? 0 : 1;
}

// check-bars <PGM> <w> <h> one-to-one|fit: the rendered page of print-bars.
int check_bars(const char* path, const char* w_text, const char* h_text, const std::string& rule)
{
    int w = 0, h = 0;
    if (!label_size(w_text, h_text, &w, &h) || (rule != "one-to-one" && rule != "fit"))
        return usage();
    Caps caps;
    if (!default_printer_caps(&caps))
        return 2;
    Gray page;
    if (!read_pgm(path, &page)) {
        std::fprintf(stderr, "%s: not a readable 8-bit PGM page\n", path);
        return 2;
    }
    std::printf("page %dx%d, printable %dx%d at %dx%d dpi, offset %d,%d\n", page.w, page.h, caps.horz_res,
                caps.vert_res, caps.dpi_x, caps.dpi_y, caps.offset_x, caps.offset_y);
    int origin_x = 0, origin_y = 0;
    if (!printable_origin(caps, page, &origin_x, &origin_y))
        return 1;
    return rule == "fit" ? check_bars_fit(caps, page, origin_x, origin_y, w, h)
                         : check_bars_one_to_one(caps, page, origin_x, origin_y, w, h);
}

// --- the real agent's surroundings ---

int label_bmp(const char* path)
{
    // A bottom-up 32-bit BI_RGB file: Qt reads it as RGB32, the top byte unused.
    const Dib dib = test_label();
    const std::uint32_t pixel_bytes = static_cast<std::uint32_t>(dib.pixels.size() * 4);
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    file.bfType = 0x4D42;   // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + pixel_bytes;
    info.biSize = sizeof info;
    info.biWidth = dib.width;
    info.biHeight = dib.height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&file), sizeof file);
    f.write(reinterpret_cast<const char*>(&info), sizeof info);
    for (int y = dib.height - 1; y >= 0; --y)
        f.write(reinterpret_cast<const char*>(&dib.pixels[static_cast<size_t>(y) * dib.width]), dib.width * 4);
    return f.good() ? 0 : 1;
}

int trust_root(const char* pem_path)
{
    std::ifstream f(pem_path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        std::fprintf(stderr, "CertOpenStore failed: %lu\n", GetLastError());
        return 1;
    }
    int added = 0;
    const std::string end_marker = "-----END CERTIFICATE-----";
    for (size_t begin = pem.find("-----BEGIN CERTIFICATE-----"); begin != std::string::npos;
         begin = pem.find("-----BEGIN CERTIFICATE-----", begin + 1)) {
        const size_t end = pem.find(end_marker, begin);
        if (end == std::string::npos)
            break;
        const std::string block = pem.substr(begin, end + end_marker.size() - begin);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 der.data(), &size, nullptr, nullptr)
            && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++added;
    }
    CertCloseStore(store, 0);
    std::printf("%d certificates added\n", added);
    return added > 0 ? 0 : 1;
}

int credentials()
{
    DWORD count = 0;
    PCREDENTIALW* creds = nullptr;
    if (!CredEnumerateW(nullptr, 0, &count, &creds))
        return GetLastError() == ERROR_NOT_FOUND ? 0 : 1;
    for (DWORD i = 0; i < count; ++i) {
        const CREDENTIALW* c = creds[i];
        // Control bytes as "\xNN": a UTF-16LE blob shows its NULs.
        std::string blob;
        for (DWORD b = 0; b < c->CredentialBlobSize; ++b) {
            const unsigned char byte = c->CredentialBlob[b];
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            blob += byte < 0x20 ? std::string(escaped) : std::string(1, static_cast<char>(byte));
        }
        out(narrow(c->TargetName ? c->TargetName : L"") + "\t" + narrow(c->UserName ? c->UserName : L"") + "\t" + blob);
    }
    CredFree(creds);
    return 0;
}

// As QtKeychain writes the agent's token: a generic credential whose target
// name is the key, the text as its blob. Sets the stage for the move of an
// entry an earlier agent left under its old key.
int credential_set(const std::string& target, const std::string& text)
{
    std::wstring name = widen(target);
    std::string blob = text;
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    return CredWriteW(&cred, 0) ? 0 : 1;
}

// As cmdkey /generic and Credential Manager write one: a user name, and the
// text as UTF-16LE without a terminator. "\0" in the text stands for a NUL.
int credential_set_utf16(const std::string& target, const std::string& text)
{
    std::string with_nuls;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\0") == 0) {
            with_nuls += '\0';
            ++i;
        } else {
            with_nuls += text[i];
        }
    }
    std::wstring name = widen(target);
    std::wstring user = L"packer";
    std::wstring secret = widen(with_nuls);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    return CredWriteW(&cred, 0) ? 0 : 1;
}

int credential_delete(const std::string& target)
{
    return CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0) ? 0 : 1;
}

int work_offline(const std::string& state)
{
    if (state != "on" && state != "off")
        return usage();
    std::wstring name = widen(LABEL_PRINTER);
    PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, &access)) {
        std::fprintf(stderr, "OpenPrinter failed: %lu\n", GetLastError());
        return 1;
    }
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    bool ok = GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buffer.data()),
                          static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed);
    if (ok) {
        auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
        if (state == "on")
            info->Attributes |= PRINTER_ATTRIBUTE_WORK_OFFLINE;
        else
            info->Attributes &= ~static_cast<DWORD>(PRINTER_ATTRIBUTE_WORK_OFFLINE);
        info->pSecurityDescriptor = nullptr;   // left as it is
        ok = SetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(info), 0);
    }
    if (!ok)
        std::fprintf(stderr, "GetPrinter/SetPrinter failed: %lu\n", GetLastError());
    ClosePrinter(printer);
    return ok ? 0 : 1;
}

// What Windows sends every top-level window after a sleep; Wine has no sleep
// of its own, so the broadcast stands in for one.
int resume_broadcast()
{
    constexpr UINT power_broadcast = 0x0218;    // WM_POWERBROADCAST
    constexpr WPARAM resume_automatic = 0x12;   // PBT_APMRESUMEAUTOMATIC
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(HWND_BROADCAST, power_broadcast, resume_automatic, 0, SMTO_ABORTIFHUNG, 5000, &result)) {
        std::fprintf(stderr, "SendMessageTimeout failed: %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

// What Explorer and inventory tools read from a program file.
int program_facts(const std::string& path)
{
    const std::wstring file = widen(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<unsigned char> info(size ? size : 1);
    if (!size || !GetFileVersionInfoW(file.c_str(), 0, size, info.data())) {
        out("no version resource: " + win32_error_text(GetLastError()));
        return 1;
    }
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(info.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        out("fixed " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS))
            + "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS)));
    }
    for (const wchar_t* name : {L"ProductName", L"CompanyName", L"FileVersion", L"ProductVersion", L"OriginalFilename"}) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        std::string text = "(none)";
        if (VerQueryValueW(info.data(), query.c_str(), &value, &length) && length > 0)
            text = narrow(static_cast<const wchar_t*>(value));
        out(narrow(name) + " " + text);
    }
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    int icons = 0;
    if (module) {
        EnumResourceNamesW(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
                           [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
                               ++*reinterpret_cast<int*>(count);
                               return TRUE;
                           },
                           reinterpret_cast<LONG_PTR>(&icons));
        FreeLibrary(module);
    }
    out("icons " + std::to_string(icons));
    return 0;
}

// Says "held", keeps the handle for that many seconds, then closes it.
int hold(HANDLE handle, const std::string& seconds)
{
    out("held");
    Sleep(static_cast<DWORD>(std::strtoul(seconds.c_str(), nullptr, 10)) * 1000);
    CloseHandle(handle);
    return 0;
}

int hold_file(const std::string& path, const std::string& seconds)
{
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        out("cannot open: " + win32_error_text(GetLastError()));
        return 1;
    }
    return hold(file, seconds);
}

// Holds the agent's close-event name as another program could (an event,
// set), says "held", then waits.
int hold_close_event(const std::string& seconds)
{
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, L"Local\\ZelvikAgent.Close");
    if (!event) {
        out("cannot create: " + win32_error_text(GetLastError()));
        return 1;
    }
    return hold(event, seconds);
}

// Runs a command line exactly as a deployment tool does (CreateProcess,
// wait, read the status) and prints the status.
int run_command_line(const std::string& line)
{
    std::wstring text = widen(line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        out("cannot start: " + win32_error_text(GetLastError()));
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    out("status " + std::to_string(status));
    return 0;
}

// The replacements registered for the next restart, one "<from> -> <to>"
// per line (an empty <to>: a removal).
int pending_renames()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return 1;
    DWORD type = 0, size = 0;
    std::vector<wchar_t> data;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size / sizeof(wchar_t) + 2, L'\0');
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size);
    }
    RegCloseKey(key);
    std::vector<std::wstring> items;
    for (size_t i = 0; i < data.size() && i < size / sizeof(wchar_t);) {
        std::wstring item(data.data() + i);
        items.push_back(item);
        i += item.size() + 1;
    }
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        out(narrow(items[i]) + " -> " + narrow(items[i + 1]));
    return 0;
}

// The user's SID as text, found apart from the code under test.
std::wstring this_user_sid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buffer[512];
    DWORD size = 0;
    std::wstring text;
    wchar_t* sid = nullptr;
    if (token && GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    if (token)
        CloseHandle(token);
    return text;
}

// A named object made by "someone else" before the agent starts; kept open
// (the process ends right after the call under test).
bool squat(const std::string& kind, const std::wstring& name, bool event_is_the_right_kind)
{
    if (kind == "none")
        return true;
    HANDLE h = nullptr;
    if (kind == "event-set") {
        h = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    } else if (kind == "own-global") {
        // As this user's agent in another session holds it: owned by and
        // open to the user (Wine gives an object made without a descriptor
        // no owner at all).
        const std::wstring sid = this_user_sid();
        const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &sa.lpSecurityDescriptor, nullptr))
            return false;
        h = CreateMutexW(&sa, FALSE, name.c_str());
        LocalFree(sa.lpSecurityDescriptor);
    } else if (kind == "other-kind") {
        h = event_is_the_right_kind ? CreateMutexW(nullptr, FALSE, name.c_str())
                                    : CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    } else if (kind == "foreign-owner") {
        // Owned by the Administrators group, open to everyone: the shape of a
        // mutex that another account made under this user's name.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                  &sa.lpSecurityDescriptor, nullptr))
            return false;
        h = CreateMutexW(&sa, FALSE, name.c_str());
        LocalFree(sa.lpSecurityDescriptor);
    }
    if (!h)
        out("squat failed: " + win32_error_text(GetLastError()));
    return h != nullptr;
}

int instance_claim(const std::string& kind)
{
    if (!squat(kind, L"Global\\ZelvikAgent.Instance." + this_user_sid(), false))
        return 2;
    std::string error;
    switch (claim_single_instance("C:\\unused", &error)) {
    case InstanceClaim::claimed:
        out("claimed");
        break;
    case InstanceClaim::already_running:
        out("already running");
        break;
    case InstanceClaim::unavailable:
        out("unavailable: " + error);
        break;
    }
    return 0;
}

// What the installer does to a running agent: opens its close event and
// sets it (the bench ends each agent run so, its tray icon taken away).
int close_agent()
{
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\ZelvikAgent.Close");
    if (!event) {
        out("no agent");
        return 1;
    }
    const bool set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : 1;
}

int close_event(const std::string& kind)
{
    if (!squat(kind, L"Local\\ZelvikAgent.Close", true))
        return 2;
    std::string error;
    void* event = create_close_event(&error);
    out(event ? std::string("created") : "refused: " + error);
    return 0;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "autostart-set" || cmd == "autostart-query")
        return autostart(argc, argv);
    if (cmd == "run-value" && argc == 2)
        return run_value();
    if (cmd == "policy-key" && argc == 2)
        return policy_key();
    if (cmd == "printers" && argc == 2) {
        for (const std::string& name : spooler_printer_names())
            out("= " + name);
        return 0;
    }
    if (cmd == "print")
        return print(argc, argv);
    if (cmd == "printer-caps" && argc == 2) {
        Caps c;
        if (!default_printer_caps(&c))
            return 1;
        std::printf("%d %d %d %d %d %d\n", c.horz_res, c.vert_res, c.dpi_x, c.dpi_y, c.offset_x, c.offset_y);
        return 0;
    }
    if (cmd == "check-page" && argc == 3)
        return check_page(argv[2]);
    if (cmd == "print-bars" && argc == 4)
        return print_bars(argv[2], argv[3]);
    if (cmd == "check-bars" && argc == 6)
        return check_bars(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "label-bmp" && argc == 3)
        return label_bmp(argv[2]);
    if (cmd == "trust-root" && argc == 3)
        return trust_root(argv[2]);
    if (cmd == "credentials" && argc == 2)
        return credentials();
    if (cmd == "credential-set" && argc == 4)
        return credential_set(argv[2], argv[3]);
    if (cmd == "credential-set-utf16" && argc == 4)
        return credential_set_utf16(argv[2], argv[3]);
    if (cmd == "credential-delete" && argc == 3)
        return credential_delete(argv[2]);
    if (cmd == "work-offline" && argc == 3)
        return work_offline(argv[2]);
    if (cmd == "job-state" && argc == 2)
        return job_state();
    if (cmd == "instance-claim" && argc == 3)
        return instance_claim(argv[2]);
    if (cmd == "close-event" && argc == 3)
        return close_event(argv[2]);
    if (cmd == "close-agent" && argc == 2)
        return close_agent();
    if (cmd == "program-facts" && argc == 3)
        return program_facts(argv[2]);
    if (cmd == "hold-file" && argc == 4)
        return hold_file(argv[2], argv[3]);
    if (cmd == "hold-close-event" && argc == 3)
        return hold_close_event(argv[2]);
    if (cmd == "run-command-line" && argc == 3)
        return run_command_line(argv[2]);
    if (cmd == "pending-renames" && argc == 2)
        return pending_renames();
    if (cmd == "resume-broadcast" && argc == 2)
        return resume_broadcast();
    return usage();
}
