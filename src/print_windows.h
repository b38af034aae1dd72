#pragma once
// The Windows print and printer-list sequences over the spooler interface.
// Qt-free: the mingw cross-build runs exactly this code under Wine.
#include "os/spooler.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Scale-to-fit rectangle inside the printable area, in device pixels.
struct FitRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};
FitRect fit_rect(int horz_res, int vert_res, int img_w, int img_h);

// The spooler job a printed document became: the printer it went to and the
// id StartDoc gave it (0: the spooler named none, nothing to watch).
struct SpooledJob {
    std::string printer;
    int id = 0;
};

// One spooler document "Zelvik_Sticker_58x40", one page per copy. printer_name
// and copies are as received (null or "" printer: the default printer).
// Prints its "[PrinterService] ..." lines through console_line.
// When the printer's state says it cannot print now (paused, offline, out of
// paper, …), the document still goes to the spooler, which prints it once the
// printer is back, and *not_ready (when given) receives "{printer}: {state}"
// for the packer. A state that cannot be read changes nothing.
// *job (when given) receives the document's job once it is in the spooler.
bool print_windows_dib(const Dib& image, const nlohmann::ordered_json& printer_name,
                       const nlohmann::ordered_json& copies, std::string* not_ready = nullptr,
                       SpooledJob* job = nullptr);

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
