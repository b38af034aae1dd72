#include "print_linux.h"

#include "os/console.h"
#include "os/desktop.h"
#include "os/files.h"

#include <QBuffer>
#include <QString>

#include <exception>

namespace {

// The preview is for the eye: 8 bits per channel are all a label shows, and
// half the bytes of a 16-bit image to filter and compress.
QImage eight_bits_per_channel(const QImage& image)
{
    if (image.format() == QImage::Format_Grayscale16)
        return image.convertToFormat(QImage::Format_Grayscale8);
    if (image.depth() > 32 || image.pixelFormat().redSize() > 8)
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    return image;
}

// Quality for the PNG writer. Up to this many pixels (a 600 dpi label is
// 1.3 million) the writer's usual compression; beyond, stored uncompressed
// (quality 100): compressing a noisy 6-megapixel label at any level holds
// the main thread for about a second, storing it takes a third of that.
constexpr qint64 PREVIEW_COMPRESSED_PIXELS = 1500000;

int preview_quality(const QImage& image)
{
    return qint64(image.width()) * image.height() > PREVIEW_COMPRESSED_PIXELS ? 100 : -1;
}

} // namespace

bool print_linux_preview(const QImage& label)
{
    Desktop& desktop = current_desktop();
    const QString path = QString::fromStdString(desktop.preview_path());
    QString failure;
    try {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        std::string error;
        const QImage image = eight_bits_per_channel(label);
        if (!image.save(&buffer, "PNG", preview_quality(image))) {
            failure = QStringLiteral("cannot encode the image as PNG");
        } else if (!write_file_no_follow(path.toStdString(), png.toStdString(), &error)) {
            failure = QString::fromStdString(error);
        } else {
            printer_service_line(QStringLiteral("Тестовый файл сохранен: %1").arg(path).toStdString());
            if (desktop.start_detached("xdg-open", {path.toStdString()}, &error))
                return true;
            failure = QString::fromStdString(error);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    printer_service_line(QStringLiteral("Ошибка вызова xdg-open в Linux: %1").arg(failure).toStdString());
    return false;
}
