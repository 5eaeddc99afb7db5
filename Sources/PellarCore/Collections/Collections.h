#pragma once
// Helpers on lists: filtering names by a glob, cutting into batches, dropping repeats.

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

// The elements the glob matches (Base/Glob.h: "*" also matches "/", and a leading "." needs no special
// match). Order is kept.
std::vector<std::string> matching(const std::vector<std::string>& strings, const std::string& glob);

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
