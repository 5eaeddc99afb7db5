#include "Quillet/Hub/HistoryList.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QLayout>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <utility>
#include <unordered_set>

#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/TranscriptRow.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

constexpr int headingInset = 2;
// Widths kept in the height cache; a resize through many widths forgets the oldest.
constexpr std::size_t keptWidths = 4;
// The narrowest list the main window shows (its smallest page column, 560, less the column's padding) is
// well above this.

const QFont& headingFont() {
    static const QFont font = Theme::font(12, QFont::Medium);
    return font;
}

}  // namespace

HistoryList::HistoryList(HubServices& services, QWidget* parent) : NearViewList(parent), services_(services) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Hundreds of rows, each with its buttons: one Tab stop, the arrows within, the buttons' actions on the
    // row's context keys (TranscriptRow).
    setOneStop(true);
    setAccessibleName(tr("History"));
    Kit::setAccessible(this, QAccessible::List);
    measure_ = new ListRow({}, this);
    measure_->hide();
    Kit::setAccessible(measure_, QAccessible::ListItem, Kit::AccessibleShape::hidden);  // never shown
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusChanged(now); });
    connect(services_.dictation.get(), &DictationFacade::phaseChanged, this, [this] {
        for (auto& [id, row] : rows_) row->syncRetry();
    });
}

HistoryList::~HistoryList() = default;

void HistoryList::setTranscripts(const std::vector<Transcript>& transcripts) {
    // Where the keyboard is, should its row go (deleted from its menu): the next row takes the focus. The
    // window's focus, which a row's open menu leaves where it was.
    // Found by its place: the entries' transcripts are those of the list the store has just replaced.
    const QWidget* focus = window()->focusWidget();
    int focusedAt = -1;
    if (focusedRow_ && focus && (focus == focusedRow_ || focusedRow_->isAncestorOf(focus)))
        for (std::size_t i = 0; i < entries_.size() && focusedAt < 0; ++i)
            if (!entries_[i].heading && entries_[i].y == focusedRow_->y()) focusedAt = int(i);
    // The entries point into the list this one replaces: until setGroups gives the new ones, there is
    // nothing to lay out (a layout pass in between would read rows that are gone).
    entries_.clear();
    std::unordered_set<std::string> listed;
    listed.reserve(transcripts.size());
    for (const Transcript& t : transcripts) {
        listed.insert(t.id);
        // A row's height changes with its title and its icon only.
        const ListRow::Content content = TranscriptRow::contentFor(t, services_);
        std::pair<QString, bool> key{content.title, !content.icon.isNull()};
        auto known = measuredAs_.find(t.id);
        if (known == measuredAs_.end()) {
            measuredAs_.emplace(t.id, std::move(key));
        } else if (known->second != key) {
            known->second = std::move(key);
            for (auto& [width, heights] : heights_) heights.erase(t.id);
        }
        if (auto row = rows_.find(t.id); row != rows_.end()) row->second->setTranscript(t);
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        // Its own Delete button may be mid-click: the row goes once that returns.
        TranscriptRow* row = it->second;
        if (row == focusedRow_ && focusedAt >= 0) refocusAt_ = focusedAt;
        row->hide();
        row->deleteLater();
        placed_.erase(std::remove(placed_.begin(), placed_.end(), row), placed_.end());
        it = rows_.erase(it);
    }
    for (auto it = measuredAs_.begin(); it != measuredAs_.end();) {
        if (listed.count(it->first)) {
            ++it;
        } else {
            for (auto& [width, heights] : heights_) heights.erase(it->first);
            it = measuredAs_.erase(it);
        }
    }
}

void HistoryList::setGroups(const std::vector<DayGroup>& groups, QDate today) {
    if (today != today_) {
        today_ = today;
        for (auto& [day, heading] : headings_) heading->setText(dayHeading(day, today_));
    }
    entries_.clear();
    for (const DayGroup& group : groups) {
        entries_.push_back({true, group.day, nullptr});
        for (const Transcript* t : group.items) entries_.push_back({false, group.day, t});
    }
    setFocusPolicy(entries_.empty() ? Qt::NoFocus : Qt::TabFocus);
    layOut();
    updateGeometry();
    place();
    // The row that had the focus went: the one now in its place has it, or the one before at the end.
    if (const int at = std::exchange(refocusAt_, -1); at >= 0 && !entries_.empty() && isVisible()) {
        const int from = std::min(at, int(entries_.size()) - 1);
        if (!focusRowFrom(from, 1, Qt::TabFocusReason)) focusRowFrom(from, -1, Qt::TabFocusReason);
    }
}

int HistoryList::headingHeight() const { return QFontMetrics(headingFont()).height(); }

const HistoryList::RowGeometry& HistoryList::geometryAt(int width) const {
    if (auto known = geometries_.find(width); known != geometries_.end()) return known->second;
    // Lays the measuring row out at this width: its title's width with and without an icon, and its height
    // for each number of title lines. Measuring every row through the layouts would lay each text out
    // several times; this way a row costs one wrap of its title.
    RowGeometry g{};
    QPixmap square(22, 22);
    square.fill(Qt::transparent);
    for (int icon = 0; icon < 2; ++icon) {
        ListRow::Content c{.title = QStringLiteral("x"), .detail = QStringLiteral("x")};
        if (icon) c.icon = QIcon(square);
        measure_->setContent(c);
        invalidateAll(measure_->layout());
        measure_->layout()->setGeometry(QRect(0, 0, width, measure_->heightForWidth(width)));
        g.titleWidth[icon] = measure_->titleText()->width();
    }
    for (int lines = 1; lines <= 3; ++lines) {
        QStringList title;
        for (int i = 0; i < lines; ++i) title << QStringLiteral("x");
        measure_->setContent({.title = title.join(u'\n'), .detail = QStringLiteral("x")});
        invalidateAll(measure_->layout());
        g.height[lines] = std::max(measure_->minimumHeight(), measure_->heightForWidth(width));
    }
    return geometries_.emplace(width, g).first->second;
}

int HistoryList::estimatedLines(const QString& title, qreal titleWidth) const {
    // Each paragraph's characters' advances summed, with no shaping and no wrapping: wrapping at words
    // only adds lines, so this errs short, and a long title stops being read once it has three lines.
    const QFontMetricsF fm(measure_->titleText()->font());
    int lines = 1;
    qreal run = 0;
    for (const QChar c : title) {
        if (c == u'\n') {
            if (++lines >= 3) return 3;
            run = 0;
            continue;
        }
        auto advance = advances_.find(c.unicode());
        if (advance == advances_.end()) advance = advances_.emplace(c.unicode(), fm.horizontalAdvance(c)).first;
        run += advance->second;
        if (run > titleWidth) {
            if (++lines >= 3) return 3;
            run = advance->second;
        }
    }
    return lines;
}

int HistoryList::rowHeight(const Transcript& t, int width, bool exact) const {
    auto& heights = heights_[width];
    auto known = heights.find(t.id);
    if (known != heights.end() && (known->second.exact || !exact)) return known->second.height;
    const RowGeometry& g = geometryAt(width);
    // A transcript not given to setTranscripts (none should reach here) is measured from its own content.
    std::pair<QString, bool> unlisted;
    auto listed = measuredAs_.find(t.id);
    if (listed == measuredAs_.end()) {
        const ListRow::Content content = TranscriptRow::contentFor(t, services_);
        unlisted = {content.title, !content.icon.isNull()};
    }
    const auto& [title, icon] = listed != measuredAs_.end() ? listed->second : unlisted;
    const QFont& font = measure_->titleText()->font();
    const int titleWidth = g.titleWidth[icon ? 1 : 0] - actionsRoom(t);
    int lines;
    if (!exact) {
        lines = estimatedLines(title, titleWidth);
    } else {
        // A title that may fit on one line is measured whole; any other takes the wrap, which lays out
        // only what three lines can show.
        const bool mayFitOneLine = !title.contains(u'\n') && Kit::shownLength(title, titleWidth, 1) == title.size() &&
                                   QFontMetricsF(font).horizontalAdvance(title) <= titleWidth;
        lines = mayFitOneLine ? 1 : std::clamp(int(Kit::wrapText(title, font, titleWidth, 3).size()), 1, 3);
    }
    const int height = g.height[lines];
    heights[t.id] = {height, exact};
    keepNearWidths(heights_, geometries_, width, keptWidths);
    return height;
}

int HistoryList::actionsRoom(const Transcript& t) const {
    // The strip's width depends only on which buttons it holds: one probe row per kind.
    const TranscriptRow::ActionKinds kinds = TranscriptRow::kindsOf(t);
    const int key = (kinds.failed ? 1 : 0) | (kinds.retry ? 2 : 0) | (kinds.toggle ? 4 : 0);
    auto known = rooms_.find(key);
    if (known == rooms_.end()) known = rooms_.emplace(key, TranscriptRow(services_, t).actionsRoom()).first;
    return known->second;
}

bool HistoryList::isMeasured(const Entry& e, int width) const {
    if (e.heading) return true;
    auto at = heights_.find(width);
    if (at == heights_.end()) return false;
    auto known = at->second.find(e.transcript->id);
    return known != at->second.end() && known->second.exact;
}

bool HistoryList::measureRows(std::size_t from, std::size_t to) {
    const int w = width();
    bool changed = false;
    for (std::size_t i = from; i < to && i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (isMeasured(e, w)) continue;
        changed = rowHeight(*e.transcript, w, true) != e.height || changed;
    }
    if (!changed) return false;
    const int before = total_;
    layOut();
    if (total_ != before) updateGeometry();
    return true;
}

int HistoryList::heightForWidth(int width) const {
    if (width < minimumMeasuredWidth) return total_ > 0 ? total_ : int(entries_.size()) * 60;
    int y = 0;
    bool first = true;
    for (const Entry& e : entries_) {
        if (e.heading) {
            y += (first ? 0 : groupSpacing) + headingHeight();
            first = false;
        } else {
            y += rowSpacing + rowHeight(*e.transcript, width, false);
        }
    }
    return y;
}

void HistoryList::layOut() {
    if (!sized()) return;
    const int w = width();
    int y = 0;
    bool first = true;
    for (Entry& e : entries_) {
        if (e.heading) {
            y += first ? 0 : groupSpacing;
            e.height = headingHeight();
            first = false;
        } else {
            y += rowSpacing;
            e.height = rowHeight(*e.transcript, w, false);
        }
        e.y = y;
        y += e.height;
    }
    total_ = y;
}

void HistoryList::place() {
    if (!sized()) return;
    watchScrollArea();
    const QRect near = nearView(total_);
    const auto firstNear = [&] {
        return std::lower_bound(entries_.begin(), entries_.end(), near.top(),
                                [](const Entry& e, int top) { return e.y + e.height < top; });
    };
    // The rows near the view are measured before they are placed; a height that differs from its
    // estimate moves the rows after it, so the pass repeats (a few times at most: each measures new rows).
    for (int pass = 0; pass < 8; ++pass) {
        const auto from = firstNear();
        auto to = from;
        while (to != entries_.end() && to->y <= near.bottom()) ++to;
        if (!measureRows(std::size_t(from - entries_.begin()), std::size_t(to - entries_.begin()))) break;
    }
    std::vector<QWidget*> placed;
    auto first = firstNear();
    for (auto it = first; it != entries_.end() && it->y <= near.bottom(); ++it) {
        QWidget* widget;
        if (it->heading) {
            Text* heading = headings_.count(it->day) ? headings_[it->day] : makeHeading(it->day);
            heading->setGeometry(headingInset, it->y, width() - headingInset, it->height);
            widget = heading;
        } else {
            auto known = rows_.find(it->transcript->id);
            TranscriptRow* row = known != rows_.end() ? known->second : makeRow(*it->transcript);
            row->setGeometry(0, it->y, width(), it->height);
            widget = row;
        }
        widget->show();
        placed.push_back(widget);
    }
    std::unordered_set<QWidget*> now(placed.begin(), placed.end());
    for (QWidget* widget : placed_) {
        if (now.count(widget)) continue;
        // The focused row stays where it is, so the keyboard focus is not lost while scrolling.
        if (widget == focusedRow_ && entryOf(focusedRow_) >= 0) {
            const Entry& e = entries_[entryOf(focusedRow_)];
            widget->setGeometry(0, e.y, width(), e.height);
            placed.push_back(widget);
            continue;
        }
        widget->hide();
    }
    placed_ = std::move(placed);
}

TranscriptRow* HistoryList::makeRow(const Transcript& t) {
    auto* row = new TranscriptRow(services_, t, this);
    rows_.emplace(t.id, row);
    return row;
}

Text* HistoryList::makeHeading(QDate day) {
    auto* heading = new Text(dayHeading(day, today_), headingFont(), Theme::textMuted, this);
    heading->setHeading(true);
    headings_.emplace(day, heading);
    return heading;
}

TranscriptRow* HistoryList::row(const std::string& id) const {
    auto known = rows_.find(id);
    return known == rows_.end() ? nullptr : known->second;
}

std::vector<TranscriptRow*> HistoryList::shownRows() const {
    std::vector<std::pair<int, TranscriptRow*>> shown;
    for (QWidget* widget : placed_)
        if (auto* row = qobject_cast<TranscriptRow*>(widget); row && row->isVisibleTo(this)) shown.emplace_back(row->y(), row);
    std::sort(shown.begin(), shown.end());
    std::vector<TranscriptRow*> out;
    for (auto& [y, row] : shown) out.push_back(row);
    return out;
}

std::vector<Text*> HistoryList::shownHeadings() const {
    std::vector<std::pair<int, Text*>> shown;
    for (QWidget* widget : placed_)
        if (auto* heading = qobject_cast<Text*>(widget); heading && heading->isVisibleTo(this))
            shown.emplace_back(heading->y(), heading);
    std::sort(shown.begin(), shown.end());
    std::vector<Text*> out;
    for (auto& [y, heading] : shown) out.push_back(heading);
    return out;
}

QRect HistoryList::rowRect(const std::string& id) const {
    for (const Entry& e : entries_)
        if (!e.heading && e.transcript->id == id) return QRect(0, e.y, width(), e.height);
    return {};
}

TranscriptRow* HistoryList::rowOf(QWidget* widget) const {
    for (QWidget* w = widget; w && w != this; w = w->parentWidget())
        if (w->parentWidget() == this) return qobject_cast<TranscriptRow*>(w);
    return nullptr;
}

int HistoryList::entryOf(const TranscriptRow* row) const {
    if (!row) return -1;
    const std::string& id = row->transcript().id;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].heading && entries_[i].transcript->id == id) return int(i);
    return -1;
}

void HistoryList::focusChanged(QWidget* now) {
    TranscriptRow* row = now ? rowOf(now) : nullptr;
    if (row == focusedRow_) return;
    focusedRow_ = row;
    if (!row) return;
    if (scrollArea()) scrollArea()->ensureWidgetVisible(row, 0, rowSpacing);
}

QWidget* HistoryList::bringInRow(int place) { return entries_[std::size_t(place)].heading ? nullptr : bringIn(place); }

QWidget* HistoryList::rowHolding(QWidget* widget) const { return rowOf(widget); }

int HistoryList::placeOf(const QWidget* row) const { return entryOf(static_cast<const TranscriptRow*>(row)); }

// The row alone: its buttons are worked from its context menu.
std::vector<QWidget*> HistoryList::stopsOf(QWidget* widget) const { return {widget}; }

TranscriptRow* HistoryList::bringIn(int index) {
    measureRows(std::size_t(index), std::size_t(index) + 1);
    const Entry& e = entries_[index];
    auto known = rows_.find(e.transcript->id);
    TranscriptRow* row = known != rows_.end() ? known->second : makeRow(*e.transcript);
    row->setGeometry(0, e.y, width(), e.height);
    row->show();
    if (std::find(placed_.begin(), placed_.end(), row) == placed_.end()) placed_.push_back(row);
    return row;
}

