#pragma once
// Which developer mode the command line asks for. The modes are tested in a fixed order and the first
// that applies wins, whatever their order on the line.

#include <optional>
#include <string>
#include <vector>

struct ProgramMode {
    enum class Kind { app, gallery, screens, bakeoff, replayGuard, mictest, selftest };
    Kind kind = Kind::app;
    std::string argument;  // the folder or file of gallery, screens and bakeoff

    // `args` starts with the program's path. An option that takes a value uses its first occurrence and
    // the argument right after it, whatever it looks like; as the last argument it is passed over.
    static ProgramMode parse(const std::vector<std::string>& args);
};
