/*
 * Turns a page value into a new widget owned by the given parent, handing each page what its
 * constructor takes: the store alone, the settings alone or the whole bundle. Nothing is cached,
 * so each call builds another widget.
 */
#include "Quillet/Hub/HubPages.h"

#include <QVBoxLayout>

#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Hub/HomePage.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/SettingsPage.h"
#include "Quillet/Hub/SnippetsPage.h"
#include "Quillet/Hub/StylePage.h"
#include "Quillet/Primitives/PageTitle.h"

namespace {

// Stands in for a page this switch does not know: its title and nothing else.
QWidget* placeholder(HubPage page, QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PageTitle(page.rawValue(), QString()));
    column->addStretch();
    return view;
}

}  // namespace

QWidget* makeHubPage(HubPage page, HubServices& services, QWidget* parent) {
    switch (page) {
    case HubPage::home:
        return new HomePage(services, parent);

    case HubPage::dictionary:
        return new DictionaryPage(services.store, parent);

    case HubPage::snippets:
        return new SnippetsPage(services.store, parent);

    case HubPage::style:
        return new StylePage(services.prefs, QStringLiteral("Personal"), parent);

    case HubPage::settings:
        return new SettingsPage(services, parent);
    }
    // Reached only by a value outside the enumerators, since each case returns. The switch has no
    // default, so a compiler can warn when a new enumerator lacks a case.
    return placeholder(page, parent);
}
