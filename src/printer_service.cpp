#include "printer_service.h"
// STUB: replaced by the printing work.
QStringList PrinterService::get_printers() { return {}; }
bool PrinterService::print_image_base64(const Json&, const Json&, const Json&) { return false; }
bool PrinterService::_print_windows(const QImage&, const Json&, const Json&) { return false; }
bool PrinterService::_print_linux(const QImage&) { return false; }
QString PrinterService::preview_path() { return QStringLiteral("/tmp/last_sticker.png"); }
void PrinterService::set_preview_path(const QString&) {}
void PrinterService::set_lpstat_timeout_ms(int) {}
bool decode_base64_strict(const QString&, QByteArray*, QString*) { return false; }
