#pragma once
// Shared by the bench programs: synthetic labels and small statistics.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

enum class LabelKind { Mono, Grey, Rgba };

inline const char* kind_name(LabelKind k)
{
    return k == LabelKind::Mono ? "1-bit" : k == LabelKind::Grey ? "grey" : "RGBA";
}

// A label-like picture: a frame, a barcode whose bars spell `seed`, and
// blocks of "text" placed by a small generator seeded with `seed`, so every
// seed gives a distinct image that compresses like a real label.
inline QImage label_image(int w, int h, LabelKind kind, std::uint32_t seed)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(kind == LabelKind::Rgba ? QColor(0, 0, 0, 0) : QColor(Qt::white));
    QPainter p(&img);
    const QColor ink(Qt::black);
    const int m = w / 40;
    p.fillRect(m, m, w - 2 * m, 3, ink);
    p.fillRect(m, h - m - 3, w - 2 * m, 3, ink);
    p.fillRect(m, m, 3, h - 2 * m, ink);
    p.fillRect(w - m - 3, m, 3, h - 2 * m, ink);
    std::uint32_t s = seed * 2654435761u + 12345u;
    auto next = [&s] { s = s * 1664525u + 1013904223u; return s >> 8; };
    // Text lines: runs of glyph-sized blocks.
    const int line_h = h / 14;
    for (int row = 0; row < 6; ++row) {
        int x = 3 * m;
        const int y = 3 * m + row * (line_h + line_h / 3);
        while (x < w - 4 * m) {
            const int gw = line_h / 2 + static_cast<int>(next() % (line_h / 2 + 1));
            if (next() % 7 != 0) {
                // A glyph: a 4 x 6 grid of random cells, soft-edged unless 1-bit.
                const int cw = qMax(1, (gw - 2) / 4), ch = qMax(1, line_h / 6);
                const std::uint32_t bits = next();
                for (int c = 0; c < 24; ++c) {
                    if (!((bits >> c) & 1u))
                        continue;
                    const QRect cell(x + (c % 4) * cw, y + (c / 4) * ch, cw, ch);
                    p.fillRect(cell, ink);
                    if (kind != LabelKind::Mono)
                        p.fillRect(cell.adjusted(-1, -1, 1, 1), QColor::fromRgb(0, 0, 0, 40 + next() % 80));
                }
            }
            x += gw;
        }
    }
    // Barcode: 32 bits of the seed, each a wide or narrow bar.
    int x = 3 * m;
    const int by = h / 2 + h / 10;
    const int bh = h / 3 - m;
    for (int bit = 0; bit < 32 && x < w - 4 * m; ++bit) {
        const int bw = ((seed >> bit) & 1u) ? 6 : 3;
        p.fillRect(x, by, bw, bh, ink);
        x += bw + 3 + static_cast<int>(next() % 3);
    }
    p.end();
    switch (kind) {
    case LabelKind::Mono: return img.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    case LabelKind::Grey: return img.convertToFormat(QImage::Format_Grayscale8);
    case LabelKind::Rgba: return img;
    }
    return img;
}

inline QByteArray png_bytes(const QImage& img)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return out;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

} // namespace bench
