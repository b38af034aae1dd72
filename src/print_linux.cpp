#include "print_linux.h"

#include "os/desktop.h"
#include "os/files.h"
#include "printer_service.h"

#include <QBuffer>
#include <QString>

#include <exception>

bool print_linux_preview(const QImage& image)
{
    Desktop& desktop = current_desktop();
    const QString path = QString::fromStdString(desktop.preview_path());
    QString failure;
    try {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        std::string error;
        if (!image.save(&buffer, "PNG")) {
            failure = QStringLiteral("cannot encode the image as PNG");
        } else if (!write_file_no_follow(path.toStdString(), png.toStdString(), &error)) {
            failure = QString::fromStdString(error);
        } else {
            printer_service_line(QStringLiteral("Тестовый файл сохранен: %1").arg(path));
            if (desktop.start_detached("xdg-open", {path.toStdString()}, &error))
                return true;
            failure = QString::fromStdString(error);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    printer_service_line(QStringLiteral("Ошибка вызова xdg-open в Linux: %1").arg(failure));
    return false;
}
