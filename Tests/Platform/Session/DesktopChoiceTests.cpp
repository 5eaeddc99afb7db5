#include "Platform/Session/DesktopChoice.h"

#include <gtest/gtest.h>

using platform::DesktopChoice;
using platform::DesktopFacts;
using platform::SessionKind;
using Shortcuts = DesktopChoice::Shortcuts;
using Paste = DesktopChoice::Paste;

// Every session kind beside everything that may answer: the shortcuts and the paste go the same way. A
// Wayland session whose compositor does not answer used to paste the X11 way while its shortcuts came
// from the desktop.
TEST(DesktopChoice, TheShortcutsAndThePasteAgreeWhateverAnswers) {
    struct Case {
        SessionKind session;
        bool compositor, portal;
        DesktopChoice expected;
    };
    const Case cases[] = {
        {SessionKind::x11, false, false, {Shortcuts::x11, Paste::x11}},
        {SessionKind::x11, true, true, {Shortcuts::x11, Paste::x11}},  // a compositor or portal beside X11
        {SessionKind::x11, false, true, {Shortcuts::x11, Paste::x11}},
        {SessionKind::wayland, true, true, {Shortcuts::portal, Paste::wayland}},
        {SessionKind::wayland, true, false, {Shortcuts::commands, Paste::wayland}},
        {SessionKind::wayland, false, true, {Shortcuts::portal, Paste::wayland}},
        {SessionKind::wayland, false, false, {Shortcuts::commands, Paste::wayland}},
        {SessionKind::none, false, false, {Shortcuts::x11, Paste::x11}},
        {SessionKind::none, true, true, {Shortcuts::x11, Paste::x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::sessionKindName(c.session)) + (c.compositor ? ", compositor" : "") +
                     (c.portal ? ", portal" : ""));
        const DesktopChoice choice = DesktopChoice::of({c.session, c.compositor, c.portal});
        EXPECT_EQ(choice, c.expected);
        EXPECT_EQ(choice.shortcuts == Shortcuts::x11, choice.paste == Paste::x11) << "one desktop for both";
    }
}
