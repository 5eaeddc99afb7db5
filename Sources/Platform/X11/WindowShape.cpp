/*
 * Talks to the X server's SHAPE extension over the caller's connection to set and read back a
 * window's regions, and asks who owns a screen's compositing selection. The shape functions check
 * the window, the connection and the extension before they send anything. Setting a shape waits
 * for no confirmation, while the two queries block for their replies. Nothing is kept between
 * calls.
 */
#include "Platform/X11/WindowShape.h"

#include <cstdlib>
#include <string>

#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace x11 {
namespace {

// Checked ahead of the shape requests, because xcb shuts the whole connection down when a request
// goes to an extension the server lacks.
bool hasShape(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shape_id);
    return ext && ext->present;
}

std::vector<xcb_rectangle_t> rectangles(const std::vector<ShapeRect>& rects) {
    std::vector<xcb_rectangle_t> out;
    out.reserve(rects.size());
    for (const ShapeRect& r : rects) out.push_back({r.x, r.y, r.width, r.height});
    return out;
}

void setRegion(xcb_connection_t* c, xcb_window_t window, xcb_shape_kind_t kind, const std::vector<ShapeRect>& rects) {
    const auto list = rectangles(rects);
    // SET replaces the old region instead of adding to it, so an empty list leaves an empty
    // region. Unsorted makes no promise about the rectangles' order, so they may come in any order
    // and overlap.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         uint32_t(list.size()), list.data());
}

}  // namespace

bool compositorRunning(xcb_connection_t* c, int screen) {
    if (!c || xcb_connection_has_error(c)) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;  // nobody ever made the atom, so nobody owns it
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool running = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return running;
}

void setWindowShape(xcb_connection_t* c, uint32_t window, const std::vector<ShapeRect>& input,
                    const std::optional<std::vector<ShapeRect>>& bounding) {
    if (!c || !window || xcb_connection_has_error(c) || !hasShape(c)) return;
    if (bounding) setRegion(c, window, XCB_SHAPE_SK_BOUNDING, *bounding);
    else xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, XCB_NONE);  // the whole window
    setRegion(c, window, XCB_SHAPE_SK_INPUT, input);
    xcb_flush(c);
}

std::vector<ShapeRect> inputShape(xcb_connection_t* c, uint32_t window) {
    std::vector<ShapeRect> out;
    if (!c || !window || xcb_connection_has_error(c) || !hasShape(c)) return out;
    xcb_shape_get_rectangles_reply_t* reply =
        xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr);
    if (!reply) return out;
    // The rectangles lie inside the reply's own memory, so they are copied out before it is freed.
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
    for (int i = 0, n = xcb_shape_get_rectangles_rectangles_length(reply); i < n; ++i)
        out.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    std::free(reply);
    return out;
}

}  // namespace x11
