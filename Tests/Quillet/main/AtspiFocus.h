#pragma once
// The element that has the keyboard focus in one application, as assistive technologies read it over the
// desktop's accessibility bus (AT-SPI2): its role's name ("push button", "text", "list item") and its
// name, found in its active window. Each call to the application waits as long as only a hang takes.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testatspi {

struct Element {
    std::string role, name;
    bool operator==(const Element&) const = default;
};

inline void PrintTo(const Element& e, std::ostream* os) { *os << e.role << " \"" << e.name << "\""; }

// The focused element of the application with process id `pid`; empty when it has none (or is not on
// the bus yet).
std::optional<Element> focused(long long pid);

// Where an element is on the screen, as the application tells assistive technologies.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int bottom() const { return y + height; }
};
// The places of the showing elements named `name` (or, with `prefix`, whose name starts with it) in the
// application's active window, in the tree's order.
std::vector<Box> extents(long long pid, const std::string& name, bool prefix = false);

// What a screen reader says an element is: its role's name, its parent's ("page tab list"), and whether
// it is checked or selected.
struct Kind {
    std::string role, within;
    bool checked = false, selected = false;
};
inline void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.role << " in " << k.within << (k.checked ? ", checked" : "") << (k.selected ? ", selected" : "");
}
// The kinds of the showing elements named `name` in the application's active window, in the tree's order.
std::vector<Kind> kinds(long long pid, const std::string& name);

// Every showing element of the application's active window, in the tree's order (depth first), each with
// the element it is a child of.
struct Placed {
    Element element, parent;
};
std::vector<Placed> tree(long long pid);

}  // namespace testatspi
