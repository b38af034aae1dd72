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

// One spooler document "Zelvik_Sticker_58x40", one page per copy. printer_name
// and copies are as received (null or "" printer: the default printer).
// Prints its "[PrinterService] ..." lines through console_line.
bool print_windows_dib(const Dib& image, const nlohmann::ordered_json& printer_name,
                       const nlohmann::ordered_json& copies);

// Names of the local printers and printer connections, in the spooler's order.
std::vector<std::string> windows_printers();
// The system's default printer; empty when there is none or it cannot be read.
std::string windows_default_printer();
