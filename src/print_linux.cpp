#include "print_linux.h"

#include "os/console.h"
#include "os/desktop.h"
#include "os/files.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The PNG without its pHYs chunk. Qt's writer always gives one, from the
// image's dots per metre, which an image whose file stated none has from the
// screen. Chunks stand alone: no other needs changing.
QByteArray without_resolution(const QByteArray& png)
{
    QByteArray out = png.left(8);   // the signature
    qsizetype pos = 8;
    while (pos + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.constData() + pos);
        const qsizetype chunk = 12 + qsizetype((quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]));
        if (std::memcmp(p + 4, "pHYs", 4) != 0)
            out.append(png.constData() + pos, std::min(chunk, png.size() - pos));
        pos += chunk;
    }
    return out;
}

// Writes the preview whole at `path`, or where that holds another user's
// file (one user's preview in a shared /tmp would stop every other user's
// prints) at this user's own path, with *note saying why. Answers where it
// went (empty on failure, *failure set).
QString save_preview(Desktop& desktop, const QString& path, const QByteArray& png, QString* note, QString* failure)
{
    std::string error;
    int code = 0;
    if (replace_file_whole(path.toStdString(), png.toStdString(), &error, &code))
        return path;
    if (code != EPERM && code != EACCES) {
        *failure = QString::fromStdString(error);
        return {};
    }
    const QString own = QString::fromStdString(desktop.own_preview_path());
    std::string own_error;
    if (own.isEmpty() || own == path || !QDir().mkpath(QFileInfo(own).path())
        || !replace_file_whole(own.toStdString(), png.toStdString(), &own_error)) {
        *failure = QString::fromStdString(error);
        return {};
    }
    *note = QStringLiteral(" (%1 занят другим пользователем)").arg(path);
    return own;
}

} // namespace

bool print_linux_preview(const QImage& label, bool states_resolution)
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
        const bool encoded = image.save(&buffer, "PNG", preview_quality(image));
        if (encoded && !states_resolution)
            png = without_resolution(png);
        if (!encoded) {
            failure = QStringLiteral("cannot encode the image as PNG");
        } else if (QString note, saved = save_preview(desktop, path, png, &note, &failure); !saved.isEmpty()) {
            printer_service_line(QStringLiteral("Тестовый файл сохранен: %1%2").arg(saved, note).toStdString());
            if (desktop.start_detached("xdg-open", {saved.toStdString()}, &error))
                return true;
            failure = QString::fromStdString(error);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    printer_service_line(QStringLiteral("Ошибка вызова xdg-open в Linux: %1").arg(failure).toStdString());
    return false;
}
