#include "Tarvik/Utilities/CFormat.h"

#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string formatC(const char* format, ...) {
    const locale_t previous = uselocale(cLocale());
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[128];
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    va_end(args);
    uselocale(previous);
    // glibc prints a NaN with its sign bit set (0/0 on x86) as "-nan"; a padded field keeps its width.
    for (std::size_t at = out.find("-nan"); at != std::string::npos; at = out.find("-nan", at)) {
        if (at > 0 && out[at - 1] == ' ') out[at] = ' ';
        else out.erase(at, 1);
    }
    return out;
}

std::string shortestDoubleText(double value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    if (out == "-nan") out = "nan";
    return out;
}

std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs) {
    const double ms = seconds * 1000;
    const double perRun = runs > 0 ? ms / runs : 0;
    return formatC("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", ms, runs, perRun, ms / fullPipelineMs * 100);
}
