#include "Quillet/Hub/HomePage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QShortcut>
#include <QVBoxLayout>

#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/HistoryList.h"
#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/TranscriptRow.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/HeroCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace {

constexpr int pageSpacing = 24;

// The longest query the empty state quotes whole, in characters; a longer one is cut there, with "…".
constexpr int quotedQuery = 40;

QString noMatchesDetail(const QString& query) {
    return QObject::tr("Nothing you've dictated contains \u201C%1\u201D.").arg(Kit::isolated(shortened(query, quotedQuery)));
}

// The statistics row: value and label pairs on one baseline, 5 apart; 20 between pairs.
QWidget* statisticsRow(std::vector<Text*>& values, std::vector<Text*>& labels) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(20);
    const QFont valueFont = Theme::font(17, QFont::DemiBold);
    const QFontMetrics valueMetrics(valueFont), labelMetrics(Theme::sm());
    for (const QString& label : {QObject::tr("words"), QObject::tr("words a minute"), QObject::tr("today")}) {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(5);
        auto* value = new Text(QString(), valueFont);
        value->setTabularDigits(true);
        auto* caption = new Text(label, Theme::sm(), Theme::textMuted);
        // Bottom-aligned texts end at their descents: lift the label by the difference, so the baselines meet.
        auto* lifted = new QVBoxLayout;
        lifted->setContentsMargins(0, 0, 0, std::max(0, valueMetrics.descent() - labelMetrics.descent()));
        lifted->addWidget(caption);
        pair->addWidget(value, 0, Qt::AlignBottom);
        pair->addLayout(lifted);
        pair->setAlignment(lifted, Qt::AlignBottom);
        line->addLayout(pair);
        values.push_back(value);
        labels.push_back(caption);
    }
    line->addStretch(1);
    Kit::setAccessible(row, QAccessible::StaticText, Kit::AccessibleShape::combined);
    return row;
}

}  // namespace

HomePage::HomePage(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(pageSpacing);
    rebuildHero();
    stats_ = statisticsRow(statValues_, statLabels_);
    column_->addWidget(stats_);
    emptyHistory_ = new EmptyState(
        QStringLiteral("waveform"), tr("Nothing dictated yet"),
        services_.customShortcuts
            ? tr("Click into any app, press your shortcut and say something.\nIt will show up here too.")
            : tr("Click into any app, hold the key and say something.\nIt will show up here too."));
    column_->addWidget(emptyHistory_);
    // The search field goes here (index 3) while the history has entries.
    noMatches_ = new EmptyState(QStringLiteral("magnifyingglass"), tr("No matches"), noMatchesDetail(QString()));
    column_->addWidget(noMatches_);
    history_ = new HistoryList(services_);
    column_->addWidget(history_);
    column_->addStretch(1);

    connect(&services_.prefs, &Prefs::pttChanged, this, &HomePage::rebuildHero);
    connect(services_.dictation.get(), &DictationFacade::boundKeysChanged, this, &HomePage::rebuildHero);
    if (CustomShortcuts* custom = services_.customShortcuts.get())
        connect(custom, &CustomShortcuts::changed, this, &HomePage::rebuildHero);
    // The history alone: a word or a snippet changes nothing here.
    observer_ = services_.store.addObserver([this](const StoreChange& change) {
        if (change.list == StoreChange::List::transcripts) storeChanged();
    });
    storeChanged();
}

HomePage::~HomePage() { services_.store.removeObserver(observer_); }

void HomePage::rebuildHero() {
    HeroCard::Hint hint = HeroCard::holdHint(services_.keysShown(keys::ShortcutAction::pushToTalk));
    // Keys the desktop has not bound start nothing: Home says why instead.
    if (const QString problem = services_.dictation->shortcutsProblem(); !problem.isEmpty())
        hint = {problem + tr(":"), {}, tr("see Settings, Permissions.")};
    // No key can be held there: the hands-free shortcut in the desktop's settings starts and stops it.
    if (const CustomShortcuts* custom = services_.customShortcuts.get())
        hint = {tr("Press"), services_.keysShown(keys::ShortcutAction::handsFree),
                custom->handsFree() ? tr("and talk. Press it again to paste.")
                                    : tr("and talk, once Settings has added it to GNOME's shortcuts.")};
    auto* hero = new HeroCard(HeroCard::greeting(services_.localNow(), services_.userFullName()), hint);
    if (hero_) {
        column_->replaceWidget(hero_, hero);
        hero_->deleteLater();
    } else {
        column_->insertWidget(0, hero);
    }
    hero_ = hero;
}

void HomePage::storeChanged() {
    const std::vector<Transcript>& all = services_.store.transcripts();
    const QDate today = services_.localNow().date();
    const HomeStats stats = homeStats(all, today, services_.timeZone);
    const QString values[] = {
        QLocale().toString(qint64(stats.words)),
        stats.wpm ? QString::number(*stats.wpm) : QStringLiteral("\u2014"),
        QString::number(stats.today),
    };
    // One word, one word a minute: the labels agree with their numbers.
    statLabels_[0]->setText(stats.words == 1 ? tr("word") : tr("words"));
    statLabels_[1]->setText(stats.wpm == 1 ? tr("word a minute") : tr("words a minute"));
    QStringList spoken;
    for (std::size_t i = 0; i < statValues_.size(); ++i) {
        statValues_[i]->setText(values[i]);
        spoken << values[i] + " " + statLabels_[i]->text();
    }
    stats_->setAccessibleName(spoken.join(QStringLiteral(", ")));

    texts_.clear();
    texts_.reserve(all.size());
    longest_ = 1;
    for (const Transcript& t : all) {
        texts_.push_back(TranscriptRow::shownText(t));
        longest_ = std::max(longest_, int(texts_.back().size()));
    }
    history_->setTranscripts(all);
    // The list gets its new groups before the widgets around it change: showing or hiding them lays the
    // page out, the list included.
    refreshList();
    syncSearchField();
}

void HomePage::syncSearchField() {
    const bool any = !services_.store.transcripts().empty();
    emptyHistory_->setVisible(!any);
    if (any && !search_) {
        search_ = new AppField(tr("Search what you've dictated"));
        search_->setText(query_);
        connect(search_, &AppField::textEdited, this, &HomePage::setQuery);
        column_->insertWidget(column_->indexOf(emptyHistory_) + 1, search_);
        shownLimit_ = 0;
        // Ctrl+F reaches the field from anywhere in the window, as long as the field is there.
        find_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), search_);
        find_->setContext(Qt::WindowShortcut);
        connect(find_, &QShortcut::activated, this, [this] { search_->lineEdit()->setFocus(Qt::ShortcutFocusReason); });
        QWidget::setTabOrder(search_->lineEdit(), history_);
    }
    if (search_ && longest_ != shownLimit_) {
        // A query longer than every dictation can match none: the field takes no more (a long paste is cut).
        shownLimit_ = longest_;
        search_->setLimit(longest_, tr("Searches stop at %1 characters, the length of your longest dictation.")
                                        .arg(QLocale().toString(longest_)));
        // A shorter limit cut the query in the field too.
        if (search_->text() != query_) setQuery(search_->text());
    }
    if (!any && search_) {
        search_->hide();
        search_->deleteLater();  // the shortcut goes with it
        search_ = nullptr;
        find_ = nullptr;
    }
}

void HomePage::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    refreshList();
}

void HomePage::refreshList() {
    const std::vector<Transcript>& all = services_.store.transcripts();
    const QTimeZone& zone = services_.timeZone;
    std::vector<HistoryList::DayGroup> groups;
    std::map<QDate, std::size_t> groupOf;
    HistorySearch search(query_);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!search.matches(texts_[i])) continue;
        const QDate day = dayOf(all[i], zone);
        auto [at, fresh] = groupOf.try_emplace(day, groups.size());
        if (fresh) groups.push_back({day, {}});
        groups[at->second].items.push_back(&all[i]);
    }
    // Newest day first; the store's order already gives that, but a clock change can leave a later day
    // further down, so sort (stably, keeping the store order within and between equal days).
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.day > b.day; });
    history_->setGroups(groups, services_.localNow().date());
    const bool none = !all.empty() && groups.empty();
    noMatches_->setVisible(none);
    if (none) {
        noMatches_->detail()->setText(noMatchesDetail(query_));
        noMatches_->setAccessibleName(noMatches_->title()->text() + QStringLiteral(". ") + noMatches_->detail()->text());
    }
    history_->setVisible(!groups.empty());
}
