#pragma once
// The printers the settings dialog offers: the spooler's on Windows, CUPS's
// queues ("lpstat -a") on Linux with a virtual preview entry when there are
// none.
#include <QString>
#include <QStringList>

QStringList windows_printer_list();
QString windows_default_printer_name();   // empty when there is none
QStringList linux_printer_list();
