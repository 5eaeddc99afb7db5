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
        bool registry = false, kde = false;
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
        // KDE's own service where the portal cannot learn who calls it (Plasma 5.27); the portal where it can
        // (Plasma 6, GNOME 48).
        {SessionKind::wayland, true, true, {Shortcuts::kde, Paste::wayland}, false, true},
        {SessionKind::wayland, true, false, {Shortcuts::kde, Paste::wayland}, false, true},
        {SessionKind::wayland, true, true, {Shortcuts::portal, Paste::wayland}, true, true},
        {SessionKind::wayland, true, true, {Shortcuts::portal, Paste::wayland}, true, false},
        {SessionKind::x11, true, true, {Shortcuts::x11, Paste::x11}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::sessionKindName(c.session)) + (c.compositor ? ", compositor" : "") +
                     (c.portal ? ", portal" : "") + (c.registry ? ", registry" : "") + (c.kde ? ", kglobalaccel" : ""));
        const DesktopChoice choice = DesktopChoice::of({c.session, c.compositor, c.portal, c.registry, c.kde});
        EXPECT_EQ(choice, c.expected);
        EXPECT_EQ(choice.shortcuts == Shortcuts::x11, choice.paste == Paste::x11) << "one desktop for both";
    }
}

// GNOME with no shortcuts portal (before 48) runs only its own custom shortcuts; with the portal (48 and
// later) it is a portal desktop like any other, and on X11 the X11 listener serves it.
TEST(DesktopChoice, GnomeWithoutThePortalTakesItsCustomShortcuts) {
    struct Case {
        SessionKind session;
        bool portal;
        Shortcuts expected;
    };
    const Case cases[] = {
        {SessionKind::wayland, false, Shortcuts::gnomeCustom},
        {SessionKind::wayland, true, Shortcuts::portal},
        {SessionKind::x11, false, Shortcuts::x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::sessionKindName(c.session)) + (c.portal ? ", portal" : ""));
        EXPECT_EQ(DesktopChoice::of({.session = c.session, .compositor = true, .shortcutsPortal = c.portal, .gnome = true}).shortcuts,
                  c.expected);
    }
}

TEST(DesktopChoice, NamesGnomeAmongTheSessionsDesktops) {
    struct Case {
        const char* value;
        bool gnome;
    };
    const Case cases[] = {
        {"GNOME", true},          {"ubuntu:GNOME", true}, {"GNOME-Flashback:GNOME", true}, {"gnome", true},
        {"GNOME-Classic", false}, {"KDE", false},         {"sway", false},                 {"", false},
        {"XGNOME:GNOMEX", false}, {":GNOME:", true},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::namesGnome(c.value), c.gnome) << c.value;
    EXPECT_TRUE(platform::namesDesktop("KDE", "KDE"));
    EXPECT_TRUE(platform::namesDesktop("kde:X-Generic", "KDE"));
    EXPECT_FALSE(platform::namesDesktop("GNOME", "KDE"));
}

// A KDE Wayland session whose global-shortcut service is not on the bus yet waits for it there: it is never told
// to add a compositor's lines, which KWin does not run.
TEST(DesktopChoice, AKdeSessionWaitsForItsShortcutService) {
    EXPECT_EQ(DesktopChoice::of({.session = SessionKind::wayland, .compositor = true, .kde = true}).shortcuts, Shortcuts::kde);
    EXPECT_EQ(DesktopChoice::of({.session = SessionKind::wayland, .compositor = true, .shortcutsPortal = true,
                                 .hostRegistry = true, .kde = true})
                  .shortcuts,
              Shortcuts::portal);
    EXPECT_EQ(DesktopChoice::of({.session = SessionKind::wayland, .compositor = true}).shortcuts, Shortcuts::commands);
}

// The portal's Clipboard carries the Wayland paste's text only where the compositor has no data control of
// its own (GNOME 46 and later); data control wins where both are there, and X11 never takes it.
TEST(DesktopChoice, ThePortalsClipboardOnlyWhereThereIsNoDataControl) {
    struct Case {
        SessionKind session;
        bool dataControl, clipboardPortal;
        bool expected;
    };
    const Case cases[] = {
        {SessionKind::wayland, false, true, true},   {SessionKind::wayland, true, true, false},
        {SessionKind::wayland, false, false, false}, {SessionKind::wayland, true, false, false},
        {SessionKind::x11, false, true, false},      {SessionKind::none, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::sessionKindName(c.session)) + (c.dataControl ? ", data control" : "") +
                     (c.clipboardPortal ? ", clipboard portal" : ""));
        EXPECT_EQ(DesktopChoice::of({.session = c.session, .compositor = true, .shortcutsPortal = true, .hostRegistry = true,
                                     .gnome = true, .dataControl = c.dataControl, .clipboardPortal = c.clipboardPortal})
                      .clipboardPortal,
                  c.expected);
    }
}
