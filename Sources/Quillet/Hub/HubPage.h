#pragma once
// The pages of the main window, in sidebar order. The raw value is also the sidebar title.
//
//   HubPage page = HubPage::settings;
//   switch (page) { case HubPage::home: ...; }          // behaves like a plain enum
//   auto p = HubPage::fromRaw("Style");                 // exact and case-sensitive: "style" gives nothing
//   for (HubPage each : HubPage::allCases()) ...

#include <QString>
#include <array>
#include <optional>

class HubPage {
public:
    enum Value { home, dictionary, snippets, style, settings };

    constexpr HubPage(Value value = home) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Every page, in the order above.
    static const std::array<HubPage, 5>& allCases();
    // The page whose raw value is exactly `raw`; none for any other text.
    static std::optional<HubPage> fromRaw(const QString& raw);

    // "Home", "Dictionary", "Snippets", "Style", "Settings".
    QString rawValue() const;
    // The sidebar symbol (a name the kit's symbols draw).
    QString symbol() const;

private:
    Value value_;
};
