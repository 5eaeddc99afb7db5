/*
 * Static tables give libwayland-client the wire format of eight interfaces. Each message row pairs
 * a name and a signature with an array that says which interface each object or new-id argument
 * has. The rows are gathered into request and event arrays, and the exported interfaces at the end
 * point at those. A row's position is its opcode, so rows can't be reordered, and the event rows
 * must stay in step with the listener structs in the header.
 */
#include "Platform/Wayland/Protocols.h"

#include <wayland-client-protocol.h>

namespace wl::proto {
namespace {

// One entry per argument: the interface of object and new-id arguments, null for the others.
const wl_interface* none[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
// These arrays take the addresses of interfaces defined further down, which works because the
// header declares them extern. libwayland looks up one entry per argument, so an array must be at
// least as long as the signature it serves.
const wl_interface* newSource[] = {&dataControlSource};
// The order follows the signature "no": the new device first, then the seat. The virtual
// keyboard's request is "on", so its array has the seat first.
const wl_interface* newDeviceOnSeat[] = {&dataControlDevice, &wl_seat_interface};
const wl_interface* source[] = {&dataControlSource};
const wl_interface* newOffer[] = {&dataControlOffer};
const wl_interface* offer[] = {&dataControlOffer};
const wl_interface* seatNewKeyboard[] = {&wl_seat_interface, &virtualKeyboard};
const wl_interface* newHandle[] = {&toplevelHandle};
const wl_interface* handle[] = {&toplevelHandle};
const wl_interface* seat[] = {&wl_seat_interface};
const wl_interface* output[] = {&wl_output_interface};
const wl_interface* surfaceRect[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};

const wl_message managerRequests[] = {
    {"create_data_source", "n", newSource},
    {"get_data_device", "no", newDeviceOnSeat},
    {"destroy", "", none},
};
// A "?" lets the argument after it be null, which here empties the selection. A leading number is
// the interface version that brought the message in: "2?o" is a nullable object since version 2.
const wl_message deviceRequests[] = {
    {"set_selection", "?o", source},
    {"destroy", "", none},
    {"set_primary_selection", "2?o", source},
};
const wl_message deviceEvents[] = {
    {"data_offer", "n", newOffer},
    {"selection", "?o", offer},
    {"finished", "", none},
    {"primary_selection", "2?o", offer},
};
const wl_message sourceRequests[] = {
    {"offer", "s", none},
    {"destroy", "", none},
};
// "s" is a string and "h" a file descriptor, so send carries a format name and the pipe to write
// it to.
const wl_message sourceEvents[] = {
    {"send", "sh", none},
    {"cancelled", "", none},
};
const wl_message offerRequests[] = {
    {"receive", "sh", none},
    {"destroy", "", none},
};
const wl_message offerEvents[] = {
    {"offer", "s", none},
};

const wl_message keyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", seatNewKeyboard},
};
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", none},
    {"key", "uuu", none},
    {"modifiers", "uuuu", none},
    {"destroy", "", none},
};

const wl_message toplevelManagerRequests[] = {
    {"stop", "", none},
};
const wl_message toplevelManagerEvents[] = {
    {"toplevel", "n", newHandle},
    {"finished", "", none},
};
// Counting from 0, destroy is row 7, the value op::handleDestroy holds. The version 2 requests
// come after it, so the older opcodes keep their numbers.
const wl_message handleRequests[] = {
    {"set_maximized", "", none},
    {"unset_maximized", "", none},
    {"set_minimized", "", none},
    {"unset_minimized", "", none},
    {"activate", "o", seat},
    {"close", "", none},
    {"set_rectangle", "oiiii", surfaceRect},
    {"destroy", "", none},
    {"set_fullscreen", "2?o", output},
    {"unset_fullscreen", "2", none},
};
const wl_message handleEvents[] = {
    {"title", "s", none},
    {"app_id", "s", none},
    {"output_enter", "o", output},
    {"output_leave", "o", output},
    {"state", "a", none},
    {"done", "", none},
    {"closed", "", none},
    {"parent", "3?o", handle},
};

// Takes the row count from the array's type, so a row added to a table is counted without a number
// to update, and a plain pointer does not compile.
template <size_t N>
constexpr int count(const wl_message (&)[N]) { return int(N); }

}  // namespace

// The closing 0 and null say that this interface has no events.
const wl_interface dataControlManager = {"zwlr_data_control_manager_v1", 2, count(managerRequests), managerRequests,
                                         0, nullptr};
const wl_interface dataControlDevice = {"zwlr_data_control_device_v1", 2, count(deviceRequests), deviceRequests,
                                        count(deviceEvents), deviceEvents};
const wl_interface dataControlSource = {"zwlr_data_control_source_v1", 2, count(sourceRequests), sourceRequests,
                                        count(sourceEvents), sourceEvents};
const wl_interface dataControlOffer = {"zwlr_data_control_offer_v1", 2, count(offerRequests), offerRequests,
                                       count(offerEvents), offerEvents};
const wl_interface virtualKeyboardManager = {"zwp_virtual_keyboard_manager_v1", 1, count(keyboardManagerRequests),
                                             keyboardManagerRequests, 0, nullptr};
const wl_interface virtualKeyboard = {"zwp_virtual_keyboard_v1", 1, count(keyboardRequests), keyboardRequests, 0,
                                      nullptr};
const wl_interface toplevelManager = {"zwlr_foreign_toplevel_manager_v1", 3, count(toplevelManagerRequests),
                                      toplevelManagerRequests, count(toplevelManagerEvents), toplevelManagerEvents};
const wl_interface toplevelHandle = {"zwlr_foreign_toplevel_handle_v1", 3, count(handleRequests), handleRequests,
                                     count(handleEvents), handleEvents};

}  // namespace wl::proto
