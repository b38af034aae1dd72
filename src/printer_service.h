#pragma once
// Label printing's entry: the printer list, and a print request's image
// decoded and sent to the Windows spooler or the Linux PNG preview. Static
// operations, no state.
#include "json.h"
#include "print_request.h"

#include <QImage>
#include <QStringList>

class PrinterService {
public:
    static QStringList get_printers();
    // The printer a print without a name goes to, when the system has one
    // among get_printers() (Windows: the default printer); else empty.
    static QString get_default_printer();
    // The request's image decoded and sent: to the Windows spooler (its
    // printer_name and copies as received; the outcome's not_ready and job
    // as print_windows_dib tells them), or to the Linux PNG preview.
    static PrintOutcome print(const PrintRequest& request);

private:
    // The bench times the Windows sequence on a decoded image
    // (tests/support/printer_service_test_access.h).
    friend struct PrinterServiceTestAccess;

    static PrintOutcome _print_windows(const QImage& image, const PrintRequest& request);
    // states_resolution: whether the image's file gave its resolution.
    static bool _print_linux(const QImage& image, bool states_resolution);
};
