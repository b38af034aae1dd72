#pragma once
// A label's image as the device-independent bitmap GDI prints.
#include "os/spooler.h"

#include <QImage>
#include <QString>

// GDI ignores alpha and a thermal printer prints what it sees as black, so
// transparent pixels are laid on white paper first. False with *error when
// the image cannot be converted.
bool label_bitmap(const QImage& image, Dib* dib, QString* error);
