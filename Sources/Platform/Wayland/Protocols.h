#pragma once
// The wlroots protocols the paste layer speaks (data control, virtual keyboard, foreign toplevels), as
// tables libwayland-client marshals requests and dispatches events by. Opcodes are the requests' order in
// each interface; event listeners list their handlers in the events' order.

#include <cstdint>

#include <wayland-client.h>

namespace wl::proto {

extern const wl_interface dataControlManager;   // zwlr_data_control_manager_v1, version 2
extern const wl_interface dataControlDevice;    // zwlr_data_control_device_v1
extern const wl_interface dataControlSource;    // zwlr_data_control_source_v1
extern const wl_interface dataControlOffer;     // zwlr_data_control_offer_v1
extern const wl_interface virtualKeyboardManager;  // zwp_virtual_keyboard_manager_v1, version 1
extern const wl_interface virtualKeyboard;         // zwp_virtual_keyboard_v1
extern const wl_interface toplevelManager;      // zwlr_foreign_toplevel_manager_v1, version 3
extern const wl_interface toplevelHandle;       // zwlr_foreign_toplevel_handle_v1

namespace op {
// zwlr_data_control_manager_v1
constexpr uint32_t createDataSource = 0, getDataDevice = 1, managerDestroy = 2;
// zwlr_data_control_device_v1
constexpr uint32_t setSelection = 0, deviceDestroy = 1, setPrimarySelection = 2;
// zwlr_data_control_source_v1
constexpr uint32_t sourceOffer = 0, sourceDestroy = 1;
// zwlr_data_control_offer_v1
constexpr uint32_t offerReceive = 0, offerDestroy = 1;
// zwp_virtual_keyboard_manager_v1
constexpr uint32_t createVirtualKeyboard = 0;
// zwp_virtual_keyboard_v1
constexpr uint32_t keymap = 0, key = 1, modifiers = 2, keyboardDestroy = 3;
// zwlr_foreign_toplevel_manager_v1
constexpr uint32_t toplevelStop = 0;
// zwlr_foreign_toplevel_handle_v1
constexpr uint32_t handleDestroy = 7;
}  // namespace op

// The activated entry of a toplevel's state array.
constexpr uint32_t toplevelStateActivated = 2;

struct DeviceListener {
    void (*dataOffer)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*finished)(void* data, wl_proxy* device);
    void (*primarySelection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
    void (*send)(void* data, wl_proxy* source, const char* mimeType, int32_t fd);
    void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
    void (*offer)(void* data, wl_proxy* offer, const char* mimeType);
};
struct ToplevelManagerListener {
    void (*toplevel)(void* data, wl_proxy* manager, wl_proxy* handle);
    void (*finished)(void* data, wl_proxy* manager);
};
struct ToplevelListener {
    void (*title)(void* data, wl_proxy* handle, const char* title);
    void (*appId)(void* data, wl_proxy* handle, const char* appId);
    void (*outputEnter)(void* data, wl_proxy* handle, wl_proxy* output);
    void (*outputLeave)(void* data, wl_proxy* handle, wl_proxy* output);
    void (*state)(void* data, wl_proxy* handle, wl_array* state);
    void (*done)(void* data, wl_proxy* handle);
    void (*closed)(void* data, wl_proxy* handle);
    void (*parent)(void* data, wl_proxy* handle, wl_proxy* parent);
};

}  // namespace wl::proto
