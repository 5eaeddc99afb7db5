#pragma once
// Pictures of the live program on the test's X server, taken through the X server (never the program's
// own rendering), and the two measures the live tests apply to them: how far a picture is from the
// program's render of the same view, and the contrast of what a region shows against its background.

#include <QImage>
#include <QRect>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace live {

// The top-level window with this title (the first one found), or none.
std::optional<unsigned long> windowNamed(const std::string& display, const std::string& title);
// The window's place on the screen (its inside, without the window manager's frame).
std::optional<QRect> geometry(const std::string& display, unsigned long window);
// The pictures the window gives the desktop as its icon (_NET_WM_ICON, read from the X server), in the
// order it lists them; empty when it gives none.
std::vector<QImage> icons(const std::string& display, unsigned long window);
// What the window manager has made of a top-level window: shown on the screen (mapped and viewable),
// minimised (_NET_WM_STATE_HIDDEN) and the one in front (_NET_ACTIVE_WINDOW).
struct Shown {
    bool mapped = false;
    bool hidden = false;
    bool active = false;
};
Shown shown(const std::string& display, unsigned long window);
// Asks the window manager to minimise the window, as its title bar's button does (WM_CHANGE_STATE to
// iconic).
bool minimise(const std::string& display, unsigned long window);

// What the screen shows in `area`: the window and anything above it (a menu, a dialog).
QImage grabScreen(QRect area);

// Of the pixels that show something (a colour other than the background, `b`'s most common colour, in
// either picture), the share (0 to 1) whose colour differs by more than `tolerance` in some channel; two
// pictures of different sizes differ entirely.
double differingShare(const QImage& a, const QImage& b, int tolerance = 40);
// WCAG's contrast ratio of two colours (alpha ignored).
double contrast(QRgb a, QRgb b);
// The most common colour of `area` (its background) and the highest contrast any pixel of it has
// against that colour: text drawn in the area reaches its text colour in the middle of its strokes.
struct RegionContrast {
    QRgb background = 0;
    double best = 1;
};
RegionContrast regionContrast(const QImage& image, QRect area);
// The same for what `shown` has and `other` has not (text typed into a field, say, or the placeholder
// that typing removes): the pixels where the two pictures differ, against `shown`'s background around them.
RegionContrast changeContrast(const QImage& shown, const QImage& other);

}  // namespace live
