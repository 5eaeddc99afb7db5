/*
 * Shows a long list of records while placing row widgets just near the visible part; heights and
 * positions are known for the whole list. A change goes through setRecords, insert, replace or
 * remove, which update records_ and the height tables and end in changedFrom. That moves the later
 * positions and calls place, which finds the rows near the view by their y, makes missing ones and
 * hides the others for reuse. While laidOut() holds, records_, ys_ and heights_ must agree index
 * by index, and rows_, ids_ and keys_ must gain and lose a row together.
 */
#include "Quillet/Hub/RecordList.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QLayout>
#include <QScrollArea>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Primitives/Text.h"

namespace {

constexpr std::size_t keptWidths = 4;
// Narrower than any page column the main window shows: layouts ask at such widths only for their hints.
constexpr int guessedRowHeight = 60;

// Edit comes before Delete because makeRow connects the buttons by position, 0 to onEdit and 1 to
// onRemove.
void addButtons(ListRow* row, const QString& key) {
    // A right-to-left word keeps its own order inside the English name.
    row->addAction(new IconButton(QStringLiteral("pencil"), RecordList::tr("Edit %1").arg(Kit::isolated(key))));
    row->addAction(new IconButton(QStringLiteral("trash"), RecordList::tr("Delete %1").arg(Kit::isolated(key))));
}

}  // namespace

RecordList::RecordList(QWidget* parent) : NearViewList(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    Kit::setAccessible(this, QAccessible::List);
    // Carries the same two buttons as a real row, so the title width and heights that geometryAt
    // reads from it hold for real rows.
    measure_ = new ListRow({}, this);
    addButtons(measure_, QString());
    measure_->hide();
    Kit::setAccessible(measure_, QAccessible::ListItem, Kit::AccessibleShape::hidden);  // never shown
    // Moving between the buttons of one row changes nothing, and focus outside the rows clears
    // focusedRow_. It is set before scrolling because place() reads it to decide which row must
    // not be hidden.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        ListRow* row = now ? rowOf(now) : nullptr;
        if (row == focusedRow_) return;
        focusedRow_ = row;
        if (row && scrollArea()) scrollArea()->ensureWidgetVisible(row, 0, rowSpacing);
    });
}

RecordList::~RecordList() = default;

void RecordList::setRecords(std::vector<Record> records) {
    // The map borrows ids and records from `records`, which therefore stays untouched until the
    // lookups are done. If an id occurs twice, emplace keeps the first.
    std::unordered_map<std::string_view, const Record*> listed;
    listed.reserve(records.size());
    for (const Record& r : records) listed.emplace(r.id, &r);
    for (auto it = rows_.begin(); it != rows_.end();) {
        ListRow* row = it->second;
        auto now = listed.find(it->first);
        // A row's buttons name its key: a record whose key changed gets a new row.
        if (now != listed.end() && now->second->key == keys_.at(row)) {
            const Record& r = *now->second;
            if (row->content().title != r.title || row->content().detail != r.detail ||
                row->content().spoken != r.spoken)
                row->setContent({.title = r.title, .detail = r.detail, .spoken = r.spoken});
            ++it;
            continue;
        }
        // Steps on first, since dropRow erases this row's entry from rows_ and the iterator would
        // be invalid.
        ++it;
        dropRow(row);
    }
    // What was measured for records that went is forgotten once it outnumbers the list (a stale entry
    // costs only memory; going through every one on each change would cost what the list's length does).
    for (auto& [width, heights] : measured_)
        if (heights.size() > 2 * listed.size() + 64)
            for (auto it = heights.begin(); it != heights.end();)
                it = listed.count(it->first) ? std::next(it) : heights.erase(it);
    if (advances_.size() > 2 * listed.size() + 64)
        for (auto it = advances_.begin(); it != advances_.end();)
            it = listed.count(it->first) ? std::next(it) : advances_.erase(it);
    records_ = std::move(records);
    // Makes changedFrom lay out the whole list although the width is the same. The totals are sums
    // over the old list and go too; measured heights can stay, as recordHeight checks them against
    // the title and detail.
    laidOutWidth_ = -1;
    totals_.clear();
    changedFrom(0);
}

void RecordList::insert(std::size_t index, Record record) {
    records_.insert(records_.begin() + std::ptrdiff_t(index), std::move(record));
    countInTotals(index, 1);
    if (laidOut()) {
        // The 0 only holds the place until changedFrom writes the real position.
        ys_.insert(ys_.begin() + std::ptrdiff_t(index), 0);
        heights_.insert(heights_.begin() + std::ptrdiff_t(index), recordHeight(index, width()));
    }
    changedFrom(index);
}

// `to` counts in the list without the old record: with A, B, C, D, replace(0, 2, A2) gives B, C,
// A2, D. The totals lose the old height before the erasure and gain the new one after the
// insertion, so each is taken from the right texts.
void RecordList::replace(std::size_t from, std::size_t to, Record record) {
    if (auto made = rows_.find(record.id); made != rows_.end()) {
        ListRow* row = made->second;
        // A row's buttons name its key: a record whose key changed gets a new row.
        if (keys_.at(row) != record.key)
            dropRow(row);
        else if (row->content().title != record.title || row->content().detail != record.detail ||
                 row->content().spoken != record.spoken)
            row->setContent({.title = record.title, .detail = record.detail, .spoken = record.spoken});
    }
    countInTotals(from, -1);
    records_.erase(records_.begin() + std::ptrdiff_t(from));
    records_.insert(records_.begin() + std::ptrdiff_t(to), std::move(record));
    countInTotals(to, 1);
    if (laidOut()) {
        heights_.erase(heights_.begin() + std::ptrdiff_t(from));
        heights_.insert(heights_.begin() + std::ptrdiff_t(to), recordHeight(to, width()));
    }
    changedFrom(std::min(from, to));
}

void RecordList::remove(std::size_t index) {
    const std::string id = records_[index].id;
    if (auto made = rows_.find(id); made != rows_.end()) dropRow(made->second);
    // Counted while the record and its measured heights are still there; once the caches are
    // cleared, recordHeight would measure it again and put the entry back.
    countInTotals(index, -1);
    for (auto& [width, heights] : measured_) heights.erase(id);
    advances_.erase(id);
    records_.erase(records_.begin() + std::ptrdiff_t(index));
    if (laidOut()) {
        ys_.erase(ys_.begin() + std::ptrdiff_t(index));
        heights_.erase(heights_.begin() + std::ptrdiff_t(index));
    }
    changedFrom(index);
}

// The record must be in records_ at `index`: call this after an insertion but before a removal.
// Heights 60 and 80 total 148; removing the 80 takes off 80 + 8 and leaves 60, and removing the
// last record takes off 60 alone.
void RecordList::countInTotals(std::size_t index, int sign) {
    // The spacing goes with every record but one: a list of one record is as tall as that record.
    const int spacing = records_.size() > 1 ? rowSpacing : 0;
    for (auto& [width, total] : totals_) total += sign * (recordHeight(index, width) + spacing);
}

// The id is read from ids_ before its entry goes. The row must leave placed_ too, since place()
// may look up a row from there with ids_.at, which throws for an unknown one.
void RecordList::dropRow(ListRow* row) {
    row->hide();
    row->deleteLater();
    rows_.erase(ids_.at(row));
    ids_.erase(row);
    keys_.erase(row);
    placed_.erase(std::remove(placed_.begin(), placed_.end(), row), placed_.end());
}

void RecordList::changedFrom(std::size_t from) {
    setFocusPolicy(records_.empty() ? Qt::NoFocus : Qt::TabFocus);
    const int before = total_;
    if (laidOut()) {
        // Only the places after the change move: the heights before and after it are kept.
        ys_.resize(records_.size());
        // With heights of 60 and `from` at 2, the row before starts at 68, so y starts at 68 + 60
        // + 8 = 136.
        int y = from > 0 ? ys_[from - 1] + heights_[from - 1] + rowSpacing : 0;
        for (std::size_t i = from; i < records_.size(); ++i) {
            ys_[i] = y;
            y += heights_[i] + rowSpacing;
        }
        total_ = records_.empty() ? 0 : y - rowSpacing;
    } else {
        layOut();
    }
    // An edit that leaves the height alone spares the surrounding layouts a new pass. Without a
    // size the list asks regardless, because layOut returned without computing total_.
    if (total_ != before || !sized()) updateGeometry();
    place();
}

// Fills the measuring row with titles of one to three lines, without and with a detail, and reads
// the height each needs. No record's text enters into it, so all records share the result for a
// width.
const RecordList::Geometry& RecordList::geometryAt(int width) const {
    if (auto known = geometries_.find(width); known != geometries_.end()) return known->second;
    Geometry g{};
    for (int lines = 1; lines <= 3; ++lines)
        for (int detail = 0; detail < 2; ++detail) {
            QStringList title;
            for (int i = 0; i < lines; ++i) title << QStringLiteral("x");
            measure_->setContent({.title = title.join(u'\n'),
                                  .detail = detail ? std::optional(QStringLiteral("x")) : std::nullopt});
            invalidateAll(measure_->layout());
            const int height = std::max(measure_->minimumHeight(), measure_->heightForWidth(width));
            g.height[lines][detail] = height;
            if (lines == 1 && detail == 1) {
                // The row is never shown, so its layout is given a rectangle by hand before the
                // title's width is read.
                measure_->layout()->setGeometry(QRect(0, 0, width, height));
                g.titleWidth = measure_->titleText()->width();
            }
        }
    return geometries_.emplace(width, g).first->second;
}

// Reuses a height measured for the same title and detail presence, or else finds the line count
// and looks the height up. A title 300 wide with 400 available counts as one line without
// wrapping, and with a detail takes height[1][1].
int RecordList::recordHeight(std::size_t index, int width) const {
    const Record& r = records_[index];
    auto& heights = measured_[width];
    auto known = heights.find(r.id);
    if (known != heights.end() && known->second.title == r.title && known->second.detail == r.detail.has_value())
        return known->second.height;
    const Geometry& g = geometryAt(width);
    const QFont& font = measure_->titleText()->font();
    // The unwrapped width does not depend on the list's width, so a resize can reuse it.
    auto advance = advances_.find(r.id);
    if (advance == advances_.end() || advance->second.first != r.title)
        advance = advances_.insert_or_assign(r.id, std::pair(r.title, QFontMetricsF(font).horizontalAdvance(r.title))).first;
    const bool oneLine = !r.title.contains(u'\n') && advance->second.second <= g.titleWidth;
    // The clamp keeps the index within 1 to 3, even if wrapping yields no line.
    const int lines = oneLine ? 1 : std::clamp(int(Kit::wrapText(r.title, font, g.titleWidth, 3).size()), 1, 3);
    const int height = g.height[lines][r.detail ? 1 : 0];
    heights.insert_or_assign(r.id, Height{r.title, r.detail.has_value(), height});
    // Comes after the last use of `heights` and `g`, which refer into these two maps.
    keepNearWidths(measured_, geometries_, width, keptWidths);
    return height;
}

// Tries the cheap answers before summing every record. Heights 60 and 80 sum to 60 + 8 + 80 = 148;
// at a very narrow width with no total yet, 10 records are guessed at 10 * 68 = 680.
int RecordList::heightForWidth(int width) const {
    if (records_.empty()) return 0;
    if (width < minimumMeasuredWidth) return total_ > 0 ? total_ : int(records_.size()) * (guessedRowHeight + rowSpacing);
    if (width == this->width() && sized()) return total_;
    if (auto known = totals_.find(width); known != totals_.end()) return known->second;
    int y = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) y += (i ? rowSpacing : 0) + recordHeight(i, width);
    totals_.emplace(width, y);
    std::map<int, int> none;
    keepNearWidths(totals_, none, width, keptWidths);
    return y;
}

void RecordList::layOut() {
    // A resize that keeps the width (the list grew or shrank by a row) keeps every place.
    if (!sized() || laidOut()) return;
    const int w = width();
    ys_.resize(records_.size());
    heights_.resize(records_.size());
    int y = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (i) y += rowSpacing;
        ys_[i] = y;
        heights_[i] = recordHeight(i, w);
        y += heights_[i];
    }
    total_ = y;
    laidOutWidth_ = w;
}

ListRow* RecordList::makeRow(const Record& r) {
    auto* row = new ListRow({.title = r.title, .detail = r.detail, .spoken = r.spoken}, this);
    addButtons(row, r.key);
    const std::string id = r.id;
    const QList<AppButton*> buttons = row->findChildren<AppButton*>();
    // The handlers find the record by id when pressed: the row may outlive a change of its texts.
    for (int i = 0; i < 2; ++i) {
        AppButton* button = buttons.value(i);
        // The handler is picked at the click, so onEdit and onRemove may be set after rows exist;
        // an unset one does nothing.
        connect(button, &QAbstractButton::clicked, this, [this, id, button, i] {
            if (const auto& handler = i == 0 ? onEdit : onRemove) handler(id, button);
        });
    }
    rows_.emplace(r.id, row);
    ids_.emplace(row, r.id);
    keys_.emplace(row, r.key);
    return row;
}

// Needs ys_ and heights_ laid out. Setting the geometry on each call also moves a reused row after
// a change above it.
ListRow* RecordList::rowAt(std::size_t index) {
    const Record& r = records_[index];
    auto known = rows_.find(r.id);
    ListRow* row = known != rows_.end() ? known->second : makeRow(r);
    row->setGeometry(0, ys_[index], width(), heights_[index]);
    row->show();
    return row;
}

void RecordList::place() {
    if (!sized()) return;
    watchScrollArea();
    const QRect near = nearView(total_);
    // ys_ rises with the index, so a binary search works. It starts 60 * 4 = 240 higher to catch
    // rows reaching into the area: with near.top() at 1000, a row at 950 and 60 high is placed,
    // while one at 800 and 60 high is skipped.
    const auto first = std::lower_bound(ys_.begin(), ys_.end(), near.top() - guessedRowHeight * 4);
    std::vector<ListRow*> placed;
    for (auto i = std::size_t(first - ys_.begin()); i < records_.size() && ys_[i] <= near.bottom(); ++i) {
        if (ys_[i] + heights_[i] < near.top()) continue;
        placed.push_back(rowAt(i));
    }
    std::unordered_set<ListRow*> now(placed.begin(), placed.end());
    for (ListRow* row : placed_) {
        if (now.count(row)) continue;
        // The focused row stays made and placed, so scrolling never takes the keyboard focus away.
        if (row == focusedRow_) {
            if (const int i = indexOf(ids_.at(row)); i >= 0) {
                placed.push_back(rowAt(std::size_t(i)));
                continue;
            }
        }
        row->hide();
    }
    placed_ = std::move(placed);
}

int RecordList::indexOf(const std::string& id) const {
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (records_[i].id == id) return int(i);
    return -1;
}

// The focused row and those from bringIn are appended to placed_ out of order, hence the sort by
// y.
QList<ListRow*> RecordList::rows() const {
    std::vector<std::pair<int, ListRow*>> shown;
    for (ListRow* row : placed_)
        if (row->isVisibleTo(this)) shown.emplace_back(row->y(), row);
    std::sort(shown.begin(), shown.end());
    QList<ListRow*> out;
    for (auto& [y, row] : shown) out << row;
    return out;
}

// Adding the row to placed_ lets a later place() hide it again once it is away from the view.
ListRow* RecordList::bringIn(const std::string& id) {
    const int i = indexOf(id);
    if (i < 0 || !sized()) return nullptr;
    ListRow* row = rowAt(std::size_t(i));
    if (std::find(placed_.begin(), placed_.end(), row) == placed_.end()) placed_.push_back(row);
    if (scrollArea()) scrollArea()->ensureWidgetVisible(row, 0, rowSpacing);
    return row;
}

// Climbs to the direct child of the list that holds the widget. The ids_ test turns away the
// measuring row and dropped rows awaiting deletion, which are children of the list too.
ListRow* RecordList::rowOf(QWidget* widget) const {
    for (QWidget* w = widget; w && w != this; w = w->parentWidget())
        if (w->parentWidget() == this) {
            auto* row = qobject_cast<ListRow*>(w);
            return row && ids_.count(row) ? row : nullptr;
        }
    return nullptr;
}

QWidget* RecordList::bringInRow(int place) { return bringIn(records_[std::size_t(place)].id); }

QWidget* RecordList::rowHolding(QWidget* widget) const { return rowOf(widget); }

// The pointer serves as a lookup key alone, so a row already dropped gives -1.
int RecordList::placeOf(const QWidget* row) const {
    auto known = ids_.find(static_cast<const ListRow*>(row));
    return known != ids_.end() ? indexOf(known->second) : -1;
}

std::vector<QWidget*> RecordList::stopsOf(QWidget* row) const {
    std::vector<QWidget*> out;
    for (AppButton* button : row->findChildren<AppButton*>())
        if (button->isEnabled()) out.push_back(button);
    return out;
}

