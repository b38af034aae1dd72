#pragma once
// Label printing's entry: the printer list, and a print request's image
// decoded and sent to the Windows spooler or the Linux PNG preview. Static
// operations, no state.
#include "json.h"

#include <QImage>
#include <QStringList>

struct SpooledJob;

class PrinterService {
public:
    static QStringList get_printers();
    // The printer a print without a name goes to, when the system has one
    // among get_printers() (Windows: the default printer); else empty.
    static QString get_default_printer();
    // b64_data, printer_name, copies: as received in the print request (any
    // JSON type; a missing printer_name is null, a missing copies is 1).
    // not_ready (when given) receives "{printer}: {state}" when the printer
    // cannot print now; the label is queued all the same (Windows only).
    // job (when given) receives the spooler job the label became (Windows
    // only; elsewhere it stays without an id).
    static bool print_image_base64(const Json& b64_data, const Json& printer_name = Json(), const Json& copies = Json(1),
                                   QString* not_ready = nullptr, SpooledJob* job = nullptr);

private:
    // The bench times the Windows sequence on a decoded image
    // (tests/support/printer_service_test_access.h).
    friend struct PrinterServiceTestAccess;

    static bool _print_windows(const QImage& image, const Json& printer_name = Json(), const Json& copies = Json(1),
                               QString* not_ready = nullptr, SpooledJob* job = nullptr);
    // states_resolution: whether the image's file gave its resolution.
    static bool _print_linux(const QImage& image, bool states_resolution);
};
