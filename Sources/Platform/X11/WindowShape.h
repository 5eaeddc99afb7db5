#pragma once
// The shape of a window on X11, through the SHAPE extension: which pixels take mouse input (the input
// region) and which are drawn at all (the bounding region). A window whose input region is smaller than
// the window lets clicks elsewhere fall through to whatever lies behind it.
//
// Works on the connection that owns the window (Qt's own, for a Qt window), so the requests are ordered
// after the window's creation. Every call is a no-op when the server lacks SHAPE.

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace x11 {

struct ShapeRect {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    bool operator==(const ShapeRect&) const = default;
};

// Whether a compositing manager runs on the screen (it owns the _NET_WM_CM_Sn selection). Without one,
// transparent pixels of a window with an alpha channel show as black.
bool compositorRunning(xcb_connection_t* c, int screen);

// Sets the window's input region to the union of `input` (empty: no pixel takes input). With `bounding`,
// the window is drawn only inside that union; without it, it is drawn whole.
void setWindowShape(xcb_connection_t* c, uint32_t window, const std::vector<ShapeRect>& input,
                    const std::optional<std::vector<ShapeRect>>& bounding);

// The window's current input region, as the server keeps it (for tests); empty when it cannot be read.
std::vector<ShapeRect> inputShape(xcb_connection_t* c, uint32_t window);

}  // namespace x11
