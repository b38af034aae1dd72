/*
 * Counts pixels of one exact colour at the screen's top right, fetching a fresh image on each
 * call; without a successful open() the count is 0.
 */
#include "xscreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
// Xlib's default handler exits the process on a protocol error; with this one a failed XGetImage
// returns null instead.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

} // namespace

XScreen::~XScreen() { close(); }

bool XScreen::open(const QString& display)
{
    close();
    XSetErrorHandler(ignore_errors);
    _dpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!_dpy)
        return false;
    _width = DisplayWidth(_dpy, DefaultScreen(_dpy));
    return true;
}

void XScreen::close()
{
    if (_dpy)
        XCloseDisplay(_dpy);
    // Lets the destructor run safely after an explicit close.
    _dpy = nullptr;
}

int XScreen::red_pixels() { return pixels(0xFF0000u); }

int XScreen::pixels(unsigned int rgb)
{
    if (!_dpy)
        return 0;
    // A 1920-wide screen is read from x = 1520, a 300-wide one from 0.
    const int w = _width < 400 ? _width : 400;
    const int h = 40;
    XImage* img = XGetImage(_dpy, DefaultRootWindow(_dpy), _width - w, 0, w, h, AllPlanes, ZPixmap);
    if (!img)
        return 0;
    int red = 0;
    if (img->bits_per_pixel == 32) {
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const unsigned int*>(img->data + y * img->bytes_per_line);
            for (int x = 0; x < w; ++x)
                red += (row[x] & 0xFFFFFFu) == rgb;
        }
    } else {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                red += (XGetPixel(img, x, y) & 0xFFFFFFu) == rgb;
    }
    XDestroyImage(img);
    return red;
}
