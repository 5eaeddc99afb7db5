#pragma once
// What the focused text field of the desktop holds around the caret, read over AT-SPI2.
//
// "No information" (no accessibility bus, no focused element, no text interface, an application that does
// not answer) is an empty optional, never an error. The queries run on a thread of their own, over D-Bus
// connections of its own that nothing else in the process dispatches; every call there gives up after a
// second and a whole search after 2.5 s. The caller waits at most the time it gives, a query still running
// from an earlier call included (the next one starts once it ends), so a hung application can never block
// the caller beyond that.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace accessibility {

struct FocusedText {
    bool password = false;       // the element is a password field
    int64_t characterCount = 0;  // in code points, as AT-SPI counts
    int64_t location = 0;        // start of the selection, else the caret, in code points
    char32_t previous = 0;       // the code point just before `location`; 0 when there is none
};

// The focused element of the desktop. Applications whose process id is `preferPid` are searched first,
// and their windows need not be marked active; our own process is never searched.
std::optional<FocusedText> focusedText(std::chrono::milliseconds timeout, std::optional<int32_t> preferPid = {});

// The desktop's active window as the accessibility bus has it: its application's process and name, and the
// window's own object, which tells two windows of one application apart.
struct ActiveWindow {
    int32_t pid = 0;
    std::string application;    // the application's accessible name (GTK: its program name)
    std::string busName, path;  // the window's object
    bool operator==(const ActiveWindow&) const = default;
};

// The window marked active among the applications on the accessibility bus, our own process's, GNOME
// Shell's own window and the compositor's frames of X11 windows excepted; nothing when none is (no bus, no
// accessible application in front) or none answered within `timeout`.
std::optional<ActiveWindow> activeWindow(std::chrono::milliseconds timeout);

// Connects to the accessibility bus in the background (the first connection can take longer than a
// caller wants to wait), so that a later `focusedText` answers in time. Returns at once.
void prepareFocusedText();

}  // namespace accessibility
