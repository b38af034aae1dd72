#pragma once
// Printing on Linux: the label saved as the PNG preview file and opened with
// "xdg-open" (started directly, not waited for, collected later).
#include <QImage>

// Console lines say what happened; false when the file could not be written
// or the opener not started. The file gives the image's resolution only when
// states_resolution (its own file gave one): a viewer's "actual size" then
// prints the label at its size, and is not led astray by an invented one.
bool print_linux_preview(const QImage& image, bool states_resolution);
