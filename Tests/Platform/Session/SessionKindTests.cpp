#include "Platform/Session/SessionKind.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

using platform::SessionKind;

TEST(SessionKind, FollowsTheSessionsVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        SessionKind kind;
    };
    const Case cases[] = {
        {{{"DISPLAY", ":0"}}, SessionKind::x11},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::wayland},
        // XWayland's DISPLAY beside the compositor's socket: still a Wayland session.
        {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::wayland},
        {{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionKind::wayland},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::x11},
        // Set but empty counts as unset.
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, SessionKind::x11},
        {{{"DISPLAY", ""}}, SessionKind::none},
        {{{"XDG_SESSION_TYPE", "tty"}}, SessionKind::none},
        {{}, SessionKind::none},
    };
    for (const Case& c : cases) {
        const auto kind = platform::sessionKind([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        std::string described;
        for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
        EXPECT_EQ(platform::sessionKindName(kind), platform::sessionKindName(c.kind)) << described;
    }
}
