/*
 * Checks that the product's full name is joined from name, stage and version without stray spaces,
 * and that the version comes from the build.
 */
#include <gtest/gtest.h>

#include "Quillet/Identity/ProductIdentity.h"

TEST(ProductIdentity, JoinsThePresentPartsWithSingleSpaces) {
    struct Case {
        std::optional<std::string_view> stage;
        std::string_view version;
        std::string expected;
    } cases[] = {
        {"Beta", "dev", "Tavro Beta dev"},
        {std::nullopt, "1.2.3", "Tavro 1.2.3"},
        {"", "1.2.3", "Tavro 1.2.3"},
        {"Beta", "", "Tavro Beta"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinFullName("Tavro", c.stage, c.version), c.expected) << c.expected;
}

TEST(ProductIdentity, TakesTheVersionFromTheBuild) {
    EXPECT_EQ(appName, "Tavro");
    std::string_view built = QUILLET_PROJECT_VERSION;
    // A build without a version reads as "dev".
    EXPECT_EQ(appVersion, built.empty() ? "dev" : built);
    if (releaseStage) {
        EXPECT_FALSE(releaseStage->empty());
    }
    EXPECT_EQ(appFullName(), joinFullName(appName, releaseStage, appVersion));
    // Two spaces in a row would betray an empty part that was joined in.
    EXPECT_EQ(appFullName().find("  "), std::string::npos);
}
