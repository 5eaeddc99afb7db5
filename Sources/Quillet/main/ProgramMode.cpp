#include "Quillet/main/ProgramMode.h"

#include <algorithm>

ProgramMode ProgramMode::parse(const std::vector<std::string>& args) {
    const auto valueOf = [&](const char* option) -> std::optional<std::string> {
        const auto at = std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), option);
        if (at == args.end() || at + 1 == args.end()) return std::nullopt;
        return *(at + 1);
    };
    const auto present = [&](const char* option) {
        return std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), option) != args.end();
    };
    if (auto v = valueOf("--gallery")) return {Kind::gallery, *v};
    if (auto v = valueOf("--screens")) return {Kind::screens, *v};
    if (auto v = valueOf("--bakeoff")) return {Kind::bakeoff, *v};
    if (present("--replay-guard")) return {Kind::replayGuard, {}};
    if (present("--mictest")) return {Kind::mictest, {}};
    if (present("--selftest")) return {Kind::selftest, {}};
    return {};
}
