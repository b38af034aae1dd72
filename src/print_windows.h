#pragma once
// The Windows print and printer-list sequences over the spooler interface.
// Qt-free: the mingw cross-build runs exactly this code under Wine.
#include "print_request.h"
#include "os/spooler.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Where the label goes in the printable area, in device pixels: the
// destination rectangle (x, y, w, h) and the part of the image drawn into it
// (src_x, src_y, src_w, src_h; the whole image unless it is clipped).
//
// An image within ONE_TO_ONE_PERCENT of each side of the printable area (and
// at most ONE_TO_ONE_MAX_PIXELS off) is drawn at its own size, pixel for
// pixel: centred on whole device pixels, an overhang clipped evenly from both
// edges (an odd pixel more from the right or bottom). Such a label was
// rendered for this printer, and the driver's area differs from it only by
// rounding and margins; scaling it by 0.997 would drop a column here and there
// and make bars of a barcode a dot wider or narrower.
// Every other image is scaled to fit: the largest size of its proportions
// (products truncated), centred, an odd remaining pixel to the right or bottom.
struct FitRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int src_x = 0;
    int src_y = 0;
    int src_w = 0;
    int src_h = 0;
};
constexpr int ONE_TO_ONE_PERCENT = 1;
constexpr int ONE_TO_ONE_MAX_PIXELS = 8;
FitRect fit_rect(int horz_res, int vert_res, int img_w, int img_h);


// One spooler document "Zelvik_Sticker_58x40" of `image`, one page per copy:
// the request's printer_name and copies, as received (null or "" printer:
// the default printer; its image is not read here). Prints its
// "[PrinterService] ..." lines through console_line.
// When the printer's state says it cannot print now (paused, offline, out of
// paper, …), the document still goes to the spooler, which prints it once the
// printer is back, and the outcome's not_ready says "{printer}: {state}" for
// the packer. A state that cannot be read changes nothing. The outcome's job
// is the document's job once it is in the spooler.
PrintOutcome print_windows_dib(const Dib& image, const PrintRequest& request);

// The printer's state in the agent's words ("приостановлен, нет бумаги"),
// empty when nothing in it keeps the printer from printing.
std::string printer_state_text(const PrinterState& state);

// What a job's state means for its label.
enum class JobOutcome {
    waiting,   // spooling, queued or printing: look again later
    done,      // printed, or no longer in the queue
    failed,    // will not come out as things stand: *why in the agent's words
};
JobOutcome job_outcome(const JobState& state, std::string* why);

// Names of the local printers and printer connections, in the spooler's order.
std::vector<std::string> spooler_printer_names();
// The system's default printer; empty when there is none or it cannot be read.
std::string spooler_default_printer();
