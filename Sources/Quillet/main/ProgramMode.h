#pragma once
// What the command line asks for. The developer modes are tested in a fixed order and the first that
// applies wins, whatever their order on the line; asking for help or the version wins over them, and an
// option the program does not know makes the whole line a usage error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProgramMode {
    enum class Kind { app, help, version, usageError, shortcut, gallery, screens, bakeoff, replayGuard, mictest, selftest };
    Kind kind = Kind::app;
    // The folder or file of gallery, screens and bakeoff; the action of shortcut ("push-to-talk"...); the
    // option at fault in a usage error.
    std::string argument;
    // What is wrong with the line, for a usage error: "unknown option --x", "--gallery needs a FOLDER".
    std::string problem;
    // The application started by the desktop at login (--autostart): it stays in the tray instead of
    // opening its window.
    bool autostart = false;
    // shortcut: the action's key went down ("press") or up ("release").
    bool pressed = false;

    // `args` starts with the program's path. An option that takes a value uses its first occurrence and
    // the argument right after it, whatever it looks like; one with no value after it (the last argument,
    // or an empty one) is a usage error.
    static ProgramMode parse(const std::vector<std::string>& args);
};

// The usage text: every mode and option, one per line.
std::string usageText(std::string_view program);
