#include "xscreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace {
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool named_below(Display* dpy, Window w, const char* name, int depth)
{
    char* found = nullptr;
    if (XFetchName(dpy, w, &found) && found) {
        const bool same = std::strcmp(found, name) == 0;
        XFree(found);
        if (same) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable)
                return true;
        }
    }
    if (depth == 0)
        return false;
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root_ret, &parent_ret, &children, &n))
        return false;
    bool hit = false;
    for (unsigned int i = 0; i < n && !hit; ++i)
        hit = named_below(dpy, children[i], name, depth - 1);
    if (children)
        XFree(children);
    return hit;
}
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
    _dpy = nullptr;
}

int XScreen::red_pixels() { return pixels(0xFF0000u); }

int XScreen::pixels(unsigned int rgb)
{
    if (!_dpy)
        return 0;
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

bool XScreen::has_window_named(const char* name)
{
    return _dpy && named_below(_dpy, DefaultRootWindow(_dpy), name, 2);
}
