#include "AtspiFocus.h"

#include <atspi/atspi.h>

#include <functional>

#include "Support/HangBound.h"


namespace testatspi {
namespace {

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The states a search looks at, from one call to the application.
struct States {
    bool focused = false, showing = false, active = false, checked = false, selected = false;
};
States states(AtspiAccessible* a) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return {};
    const States out{bool(atspi_state_set_contains(set, ATSPI_STATE_FOCUSED)),
                      bool(atspi_state_set_contains(set, ATSPI_STATE_SHOWING)),
                      bool(atspi_state_set_contains(set, ATSPI_STATE_ACTIVE)),
                      bool(atspi_state_set_contains(set, ATSPI_STATE_CHECKED)),
                      bool(atspi_state_set_contains(set, ATSPI_STATE_SELECTED))};
    g_object_unref(set);
    return out;
}

Element describe(AtspiAccessible* a) {
    GError* e = nullptr;
    Element element{take(atspi_accessible_get_role_name(a, &e)), take(atspi_accessible_get_name(a, &e))};
    if (e) g_clear_error(&e);
    return element;
}

// Depth first, into showing elements only, as a screen reader finds the focus: the first element `wanted`
// takes (a search for all of them answers false to each and collects them on the way).
using Wanted = std::function<bool(AtspiAccessible*, const States&)>;
AtspiAccessible* find(AtspiAccessible* a, int depth, int& budget, const Wanted& wanted) {
    if (--budget < 0 || depth > 40) return nullptr;
    if (depth > 0) {
        const States st = states(a);
        if (wanted(a, st)) return static_cast<AtspiAccessible*>(g_object_ref(a));
        if (depth > 1 && !st.showing) return nullptr;
    }
    GError* e = nullptr;
    const int n = atspi_accessible_get_child_count(a, &e);
    if (e) {
        g_clear_error(&e);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &e);
        if (e) g_clear_error(&e);
        if (!child) continue;
        AtspiAccessible* found = find(child, depth + 1, budget, wanted);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

void connect() {
    static bool done = [] {
        atspi_init();
        // A busy machine answers late; only a hung application takes this long.
        atspi_set_timeout(testwait::kHangBoundMs, testwait::kHangBoundMs);
        return true;
    }();
    (void)done;
}

// The application's active window: where the focus is, and all of the tree that needs searching.
AtspiAccessible* activeWindow(AtspiAccessible* app) {
    GError* e = nullptr;
    const int n = atspi_accessible_get_child_count(app, &e);
    if (e) g_clear_error(&e);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, &e);
        if (e) g_clear_error(&e);
        if (!window) continue;
        if (states(window).active) return window;
        g_object_unref(window);
    }
    return nullptr;
}

// The active window of the application with process id `pid`, searched by `search`.
void inActiveWindow(long long pid, const std::function<void(AtspiAccessible* window)>& search) {
    connect();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
    GError* e = nullptr;
    const int n = atspi_accessible_get_child_count(desktop, &e);
    if (e) g_clear_error(&e);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &e);
        if (e) g_clear_error(&e);
        if (!app) continue;
        const guint owner = atspi_accessible_get_process_id(app, &e);
        if (e) g_clear_error(&e);
        AtspiAccessible* window = owner == guint(pid) ? activeWindow(app) : nullptr;
        g_object_unref(app);
        if (window) {
            search(window);
            g_object_unref(window);
            break;
        }
    }
    g_object_unref(desktop);
}

}  // namespace

// No event listener: libatspi would dispatch the events from the test's Qt event loop, and its handlers'
// calls to the application from inside that dispatch deadlock. The search is cheap enough: the active
// window only, and only what shows.
std::optional<Element> focused(long long pid) {
    std::optional<Element> out;
    inActiveWindow(pid, [&](AtspiAccessible* window) {
        int budget = 3000;
        if (AtspiAccessible* f = find(window, 1, budget, [](AtspiAccessible*, const States& st) { return st.focused; })) {
            out = describe(f);
            g_object_unref(f);
        }
    });
    return out;
}

std::vector<Box> extents(long long pid, const std::string& name, bool prefix) {
    std::vector<Box> out;
    inActiveWindow(pid, [&](AtspiAccessible* window) {
        int budget = 3000;
        find(window, 1, budget, [&](AtspiAccessible* a, const States& st) {
            const std::string named = describe(a).name;
            if (!st.showing || (prefix ? named.rfind(name, 0) != 0 : named != name)) return false;
            AtspiComponent* component = atspi_accessible_get_component_iface(a);
            if (!component) return false;
            GError* e = nullptr;
            if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &e)) {
                out.push_back({r->x, r->y, r->width, r->height});
                g_free(r);
            }
            if (e) g_clear_error(&e);
            g_object_unref(component);
            return false;  // on to the next
        });
    });
    return out;
}

std::vector<Kind> kinds(long long pid, const std::string& name) {
    std::vector<Kind> out;
    inActiveWindow(pid, [&](AtspiAccessible* window) {
        int budget = 3000;
        find(window, 1, budget, [&](AtspiAccessible* a, const States& st) {
            if (!st.showing) return false;
            const Element element = describe(a);
            if (element.name != name) return false;
            GError* e = nullptr;
            AtspiAccessible* parent = atspi_accessible_get_parent(a, &e);
            if (e) g_clear_error(&e);
            out.push_back({element.role, parent ? describe(parent).role : std::string(), st.checked, st.selected});
            if (parent) g_object_unref(parent);
            return false;  // on to the next
        });
    });
    return out;
}

std::vector<Placed> tree(long long pid) {
    std::vector<Placed> out;
    inActiveWindow(pid, [&](AtspiAccessible* window) {
        int budget = 3000;
        find(window, 1, budget, [&](AtspiAccessible* a, const States& st) {
            if (!st.showing) return false;
            GError* e = nullptr;
            AtspiAccessible* parent = atspi_accessible_get_parent(a, &e);
            if (e) g_clear_error(&e);
            out.push_back({describe(a), parent ? describe(parent) : Element{}});
            if (parent) g_object_unref(parent);
            return false;  // on to the next
        });
    });
    return out;
}

}  // namespace testatspi
