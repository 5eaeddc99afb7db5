/*
 * Formats numbers independently of the process's locale: formatC switches the calling thread to
 * the C locale around vsnprintf, while the shortest forms use to_chars, which ignores locales.
 */
#include "Base/FormatC.h"

#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <vector>

namespace {

// Created once on first use and kept for the life of the process; if creation fails, CLocaleScope
// leaves the thread's locale alone.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Switches this thread to the C locale for the life of the object.
class CLocaleScope {
public:
    CLocaleScope() : previous_(cLocale() ? ::uselocale(cLocale()) : static_cast<locale_t>(0)) {}
    ~CLocaleScope() {
        if (previous_) ::uselocale(previous_);
    }

private:
    locale_t previous_;
};

template <class Number> std::string shortestText(Number value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    // "2" becomes "2.0", while "1e+20", "inf" and "nan" already hold one of these characters and
    // stay as they are.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    if (out == "-nan") out = "nan";
    return out;
}

}  // namespace

std::string formatC(const char* format, ...) {
    CLocaleScope scope;
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The measuring pass consumes `arguments`, so the second pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    // glibc prints a NaN with its sign bit set (0/0 on x86) as "-nan"; a padded field keeps its width.
    for (std::size_t at = text.find("-nan"); at != std::string::npos; at = text.find("-nan", at)) {
        if (at > 0 && text[at - 1] == ' ') text[at] = ' ';
        else text.erase(at, 1);
    }
    return text;
}

std::string shortestDoubleText(double value) { return shortestText(value); }

std::string shortestFloatText(float value) { return shortestText(value); }
