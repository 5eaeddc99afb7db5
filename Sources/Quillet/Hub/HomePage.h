#pragma once
// The first page of the main window: the greeting card, three statistics of what was dictated, and the
// history grouped by day with a search field over it (Ctrl+F focuses it).
//
//   auto* home = new HomePage(services);   // an empty search each time the page is built
//
// The statistics and the list follow every re-read of the store's history (a word or a snippet changes
// nothing here); a search only narrows the list. The search field and the widgets above it are made once
// and kept while the history has entries, so typing never loses the caret.

#include <QDate>
#include <QWidget>
#include <vector>

class AppField;
class EmptyState;
class HeroCard;
class HistoryList;
class QShortcut;
class QVBoxLayout;
class Text;
struct HubServices;

class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(HubServices& services, QWidget* parent = nullptr);
    ~HomePage() override;

    // The search text as typed.
    const QString& query() const { return query_; }

    // Null while the history is empty.
    AppField* searchField() const { return search_; }
    HistoryList* history() const { return history_; }
    // "Nothing dictated yet" (empty history) and "No matches" (a search that finds nothing).
    EmptyState* emptyHistory() const { return emptyHistory_; }
    EmptyState* noMatches() const { return noMatches_; }
    // The three statistics' values and labels, in order.
    const std::vector<Text*>& statValues() const { return statValues_; }
    const std::vector<Text*>& statLabels() const { return statLabels_; }
    QWidget* statistics() const { return stats_; }
    HeroCard* hero() const { return hero_; }

private:
    void storeChanged();
    void setQuery(const QString& query);
    void refreshList();
    void rebuildHero();
    void syncSearchField();

    HubServices& services_;
    int observer_ = 0;
    QString query_;
    QVBoxLayout* column_;
    HeroCard* hero_ = nullptr;
    QWidget* stats_;
    std::vector<Text*> statValues_;
    std::vector<Text*> statLabels_;
    EmptyState* emptyHistory_;
    AppField* search_ = nullptr;
    QShortcut* find_ = nullptr;
    EmptyState* noMatches_;
    HistoryList* history_;
    // The shown text of each listed transcript, in store order, for the search.
    std::vector<QString> texts_;
    int longest_ = 1;     // the longest of texts_, in UTF-16 units
    int shownLimit_ = 0;  // the search field's limit
};
