/*
 * Pins down glob matching, batching and order-keeping deduplication on small literal lists,
 * including batch sizes that are not positive.
 */
#include "PellarCore/Collections/Collections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
TEST(Collections, GlobMatchingCrossesSlashes) {
    const std::vector<std::string> files{"config.json", "a/b/config.json", ".hidden/config.json", "a/Config.json"};
    // A star also matches slashes and a leading dot; plain "config.json" has no slash to match,
    // and case counts.
    EXPECT_EQ(matching(files, "*/config.json"), (std::vector<std::string>{"a/b/config.json", ".hidden/config.json"}));
    EXPECT_EQ(matching(files, "*"), files);
}

TEST(Collections, BatchesAndOrderedSets) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_EQ(batched(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(batched(five, 0).empty());
    EXPECT_TRUE(batched(five, -1).empty());
    EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}
}  // namespace
