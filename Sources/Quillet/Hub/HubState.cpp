/*
 * Ties each page to its raw name and symbol through one constant table, and holds the page the
 * process currently shows. Lookups by page index the table, while the lookup by name scans it and
 * gives nullopt for an unknown name. A change of page reaches listeners through pageChanged.
 */
#include "Quillet/Hub/HubState.h"

#include <QStringList>

namespace {

struct PageInfo {
    HubPage page;
    const char* raw;
    const char* symbol;
};

constexpr PageInfo pageInfo[] = {
    {HubPage::home, "Home", "house"},
    {HubPage::dictionary, "Dictionary", "character.book.closed"},
    {HubPage::snippets, "Snippets", "text.insert"},
    {HubPage::style, "Style", "textformat"},
    {HubPage::settings, "Settings", "gearshape"},
};

// Indexes by the enum's value, so the table's rows must stay in the order of HubPage::Value.
const PageInfo& infoOf(HubPage page) { return pageInfo[static_cast<int>(HubPage::Value(page))]; }

}  // namespace

const std::array<HubPage, 5>& HubPage::allCases() {
    static const std::array<HubPage, 5> all{home, dictionary, snippets, style, settings};
    return all;
}

std::optional<HubPage> HubPage::fromRaw(const QString& raw) {
    for (const auto& info : pageInfo)
        if (raw == QLatin1String(info.raw)) return info.page;
    return std::nullopt;
}

QString HubPage::rawValue() const { return QString::fromLatin1(infoOf(*this).raw); }

QString HubPage::symbol() const { return QString::fromLatin1(infoOf(*this).symbol); }

HubState& HubState::shared() {
    static HubState* state = new HubState;  // never destroyed: views may outlive static destruction order
    return *state;
}

HubState::HubState(QObject* parent) : QObject(parent) {}

void HubState::setPage(HubPage page) {
    if (page == page_) return;
    // Stored before the signal, so a slot that reads page() gets the new one.
    page_ = page;
    emit pageChanged(page);
}
