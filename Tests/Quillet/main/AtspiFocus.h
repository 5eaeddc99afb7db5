#pragma once
// The element that has the keyboard focus in one application, as assistive technologies read it over the
// desktop's accessibility bus (AT-SPI2): its role's name ("push button", "text", "list item") and its
// name, found in its active window. Each call to the application waits as long as only a hang takes.

#include <optional>
#include <ostream>
#include <string>

namespace testatspi {

struct Element {
    std::string role, name;
    bool operator==(const Element&) const = default;
};

inline void PrintTo(const Element& e, std::ostream* os) { *os << e.role << " \"" << e.name << "\""; }

// The focused element of the application with process id `pid`; empty when it has none (or is not on
// the bus yet).
std::optional<Element> focused(long long pid);

}  // namespace testatspi
