#pragma once
// General helpers on strings, lists, floats, paths and the system's identity.

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// The elements that fnmatch() accepts for the pattern with no flags: "*" also matches "/", and a
// leading "." needs no special match. Order is kept.
std::vector<std::string> matching(const std::vector<std::string>& strings, const std::string& glob);

// The text without at most `upto` copies of `character` (one grapheme cluster) at its end.
std::string trimmingFromEnd(const std::string& text, const std::string& character, int upto);

// value x 10^places rounded half away from zero, divided again; all in single precision.
float rounded(float value, int places);

// Consecutive slices of `size` elements, the last one shorter; no batches for a size of 0 or less.
template <class T> std::vector<std::vector<T>> batched(const std::vector<T>& items, int size) {
    std::vector<std::vector<T>> batches;
    if (size <= 0) return batches;
    for (std::size_t start = 0; start < items.size(); start += static_cast<std::size_t>(size)) {
        const std::size_t end = std::min(items.size(), start + static_cast<std::size_t>(size));
        batches.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                             items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return batches;
}

// The elements without repeats, each kept at its first occurrence.
template <class T> std::vector<T> orderedSet(const std::vector<T>& items) {
    std::unordered_set<T> seen;
    std::vector<T> result;
    for (const auto& item : items)
        if (seen.insert(item).second) result.push_back(item);
    return result;
}

// "~" expanded to the home folder; a relative path joined to the current directory.
std::string resolveAbsolutePath(const std::string& path);

// The system's identity, each read once and kept.
struct ProcessInfo {
    static const std::string& hwModel();    // "Linux-" + the machine name, e.g. "Linux-x86_64"
    static const std::string& processor();  // the CPU's model name
    static const std::string& cores();      // physical cores of one package
    static const std::string& threads();    // logical processors of one package
    static const std::string& vendor();
    static const std::string& family();
    // The value the names above are read from: "hw.model", "machdep.cpu.brand_string",
    // "machdep.cpu.core_count", "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family".
    // "" for any other name.
    static std::string stringFromSysctl(const std::string& name);
};

// The longest prefix of the text that ends at a natural boundary (a sentence end, then clause
// punctuation before a space or the end, then the last space) and whose trimmed text encodes to at
// least minTokenCount ids. None when no candidate is long enough.
std::optional<std::string> lastNaturalBoundary(const std::string& text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode);
