#pragma once
// A label's image from its bytes, with bounds on the work one label may cost:
// only raster formats a label comes in, a pixel limit checked before anything
// is allocated, PNG chunks that fit the input and no PNG text inflated, a
// bounded number of JPEG scans and of blocks they go over, no arithmetic
// coding.
#include <QByteArray>
#include <QImage>
#include <QString>

// A 58 x 40 mm label is about 460 x 320 pixels at 203 dpi and 2740 x 1890
// (5.2 million) at 1200 dpi, twice the finest label printer's resolution.
constexpr qint64 MAX_IMAGE_PIXELS = 6000000;
// Scans (start-of-scan markers) a JPEG may hold; a progressive label has
// about ten. Each scan has a cost of its own, however few blocks it covers.
constexpr int MAX_JPEG_SCANS = 100;
// 8 x 8 blocks all the scans of a JPEG go over together: each scan makes the
// decoder go over every block of its components once more, and a scan of
// refinement bits costs about a tenth of a second at the pixel limit. A
// progressive label with the usual colour subsampling goes over 8 blocks per
// 64 pixels (the usual ten scans), so it passes at any size; one in full
// colour resolution goes over 14, which passes up to 4.2 million pixels.
constexpr qint64 MAX_JPEG_SCAN_BLOCKS = 10 * MAX_IMAGE_PIXELS / 64;

// Answers false with *error (in English, as the console line quotes it) when
// the bytes are refused or cannot be decoded.
bool decode_label_image(const QByteArray& bytes, QImage* image, QString* error);

// Whether the image file states its resolution where Qt's readers take it
// from: a PNG's pHYs chunk in dots per metre, a JPEG's JFIF density in dots
// per inch or centimetre, a BMP's pixels per metre (GIF has no such field).
// An image decoded from a file that states none still carries one, the
// screen's (commonly 96 dpi): no fact about the label.
bool states_resolution(const QByteArray& bytes);
