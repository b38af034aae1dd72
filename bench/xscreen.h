#pragma once
// The few X11 facts the bench needs, read straight from the X server so a
// poll costs well under a millisecond: how many pure red pixels the tray strip
// at the top right of the screen shows.
#include <QString>

struct _XDisplay;

class XScreen {
public:
    ~XScreen();
    bool open(const QString& display);
    void close();
    // Pixels of exactly #FF0000 in the top strip of the screen where the
    // tray host's panel sits (both the agent's and the bare program's icons
    // carry a pure red circle).
    int red_pixels();
    // Pixels of exactly that colour (0xRRGGBB) in the same strip.
    int pixels(unsigned int rgb);

private:
    _XDisplay* _dpy = nullptr;
    int _width = 0;
};
