/*
 * Flattens an image onto white into 32-bit 0x00RRGGBB pixels, top row first, with no padding
 * between rows. The result is built in a local Dib and moved out at the end, so a failed
 * conversion sets the error text and leaves the caller's bitmap untouched.
 */
#include "label_bitmap.h"

bool label_bitmap(const QImage& image, Dib* dib, QString* error)
{
    // Laying a pixel over white changes nothing where it is opaque, so an
    // image without alpha is only converted.
    const bool has_alpha = image.hasAlphaChannel();
    // Both formats hold one QRgb per pixel, as the row cast below needs; ARGB32 is not
    // premultiplied, which the blend relies on.
    const QImage argb = image.convertToFormat(has_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (argb.isNull()) {
        *error = QStringLiteral("cannot convert the image to a bitmap");
        return false;
    }
    Dib out;
    out.width = argb.width();
    out.height = argb.height();
    out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    // Adding 127 rounds to nearest: c = 1, a = 128 gives (128 + 32385 + 127) / 255 = 128, where
    // plain division would give 127.
    auto over_white = [](int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; };
    for (int y = 0; y < out.height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        std::uint32_t* px = out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width);
        if (!has_alpha) {
            // RGB32 carries 0xFF in the top byte; the mask clears it, matching the blended branch.
            for (int x = 0; x < out.width; ++x)
                px[x] = row[x] & 0x00FFFFFFu;
            continue;
        }
        for (int x = 0; x < out.width; ++x) {
            const QRgb p = row[x];
            const int a = qAlpha(p);
            px[x] = (std::uint32_t(over_white(qRed(p), a)) << 16) | (std::uint32_t(over_white(qGreen(p), a)) << 8)
                    | std::uint32_t(over_white(qBlue(p), a));
        }
    }
    *dib = std::move(out);
    return true;
}
