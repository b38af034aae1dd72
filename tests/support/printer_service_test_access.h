#pragma once
// The Windows print sequence on an image already decoded, without the Base64
// and image decoding in front of it (PrinterService befriends this).
#include "printer_service.h"

struct PrinterServiceTestAccess {
    static bool print_windows(const QImage& image, const Json& printer_name, const Json& copies)
    {
        return PrinterService::_print_windows(image, {Json(), printer_name, copies}).sent;
    }
};
