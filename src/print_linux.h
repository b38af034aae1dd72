#pragma once
// Printing on Linux: the label saved as the PNG preview file and opened with
// "xdg-open" (started directly, not waited for, collected later).
#include <QImage>

// Console lines say what happened; false when the file could not be written
// or the opener not started.
bool print_linux_preview(const QImage& image);
