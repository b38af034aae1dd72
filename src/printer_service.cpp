#include "printer_service.h"

#include "label_bitmap.h"
#include "label_image.h"
#include "os/console.h"
#include "os/platform.h"
#include "print_base64.h"
#include "print_linux.h"
#include "print_windows.h"
#include "printer_list.h"

#include <exception>

// The dispatcher: a print request's image is decoded here, whatever the
// system, then goes to the Windows spooler or the Linux preview. The pieces
// sit in files of their own: print_base64, label_image (decoding and its
// bounds), label_bitmap (the GDI bitmap), print_windows (the spooler
// sequence), print_linux (the preview), printer_list.

namespace {

// Base64 and image decoding; false with *error when the request's image is
// refused. *stated: whether the file gave the image's resolution.
bool prepare(const Json& b64_data, QImage* image, bool* stated, QString* error)
{
    if (!b64_data.is_string()) {
        *error = QStringLiteral("the image is not Base64 text but %1").arg(QString::fromUtf8(b64_data.type_name()));
        return false;
    }
    QByteArray bytes;
    if (!decode_base64(b64_data.get_ref<const std::string&>(), &bytes, error) || !decode_label_image(bytes, image, error))
        return false;
    *stated = states_resolution(bytes);
    return true;
}

} // namespace

QString PrinterService::get_default_printer()
{
    return current_os() == Os::windows ? windows_default_printer_name() : QString();
}

QStringList PrinterService::get_printers()
{
    switch (current_os()) {
    case Os::windows:
        return windows_printer_list();
    case Os::linux_os:
        return linux_printer_list();
    case Os::other:
        break;
    }
    return {};
}

PrintOutcome PrinterService::print(const PrintRequest& request)
{
    const Json& b64_data = request.image;
    QImage image;
    bool stated = false;
    Os os = Os::other;
    try {
        QString error;
        if (!prepare(b64_data, &image, &stated, &error)) {
            printer_service_line(QStringLiteral("Ошибка подготовки к печати: %1").arg(error).toStdString());
            return {};
        }
        os = current_os();
        if (os == Os::other) {
            printer_service_line(QStringLiteral("Платформа %1 не поддерживается.").arg(QString::fromStdString(os_name())).toStdString());
            return {};
        }
    } catch (const std::exception& e) {
        printer_service_line(QStringLiteral("Ошибка подготовки к печати: %1").arg(QString::fromUtf8(e.what())).toStdString());
        return {};
    }
    if (os == Os::windows)
        return _print_windows(image, request);
    PrintOutcome outcome;
    outcome.sent = _print_linux(image, stated);
    return outcome;
}

PrintOutcome PrinterService::_print_windows(const QImage& image, const PrintRequest& request)
{
    Dib dib;
    try {
        QString error;
        if (!label_bitmap(image, &dib, &error)) {
            printer_service_line(QStringLiteral("Ошибка печати на Windows: %1").arg(error).toStdString());
            return {};
        }
    } catch (const std::exception& e) {
        printer_service_line(QStringLiteral("Ошибка печати на Windows: %1").arg(QString::fromUtf8(e.what())).toStdString());
        return {};
    }
    return print_windows_dib(dib, request);
}

bool PrinterService::_print_linux(const QImage& image, bool states_resolution)
{
    return print_linux_preview(image, states_resolution);
}
