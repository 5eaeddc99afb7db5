#pragma once
// The rows of the Dictionary and Snippets pages: one card row per record, with its edit (pencil) and delete
// (trash) buttons, for lists of thousands.
//
// Only the rows near the visible part of the enclosing scroll area exist as widgets. A row is kept by its
// record's id and given the record's new texts when they change; a record's height is measured once per
// width and kept until its texts change. One record added, edited or removed (insert, replace, remove)
// measures and makes only that record and what comes into view, and moves the places of the records after
// it: its cost does not follow the length of the list. setRecords takes a whole list, keeping the rows of
// the records that stayed. Tab and Backtab walk the rows' buttons in list order, making the next row on the
// way.
//
//   list->setRecords(records);           // the whole list, when the store read it again
//   list->insert(index, record);         // one record, when the store says which
//   list->onEdit = [](const std::string& id) { ... };

#include <QPointer>
#include <QString>

#include "Quillet/Hub/NearViewList.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class ListRow;
class RecordList : public NearViewList {
    Q_OBJECT
public:
    struct Record {
        std::string id;
        QString title;
        std::optional<QString> detail;
        // What the buttons name: "Edit <key>", "Delete <key>".
        QString key;
        // What assistive technologies read the row as, when not its title (ListRow::Content::spoken).
        std::optional<QString> spoken;
        bool operator==(const Record&) const = default;
    };

    static constexpr int rowSpacing = 8;

    explicit RecordList(QWidget* parent = nullptr);
    ~RecordList() override;

    // The records in list order; rows of ids no longer listed go.
    void setRecords(std::vector<Record> records);
    // One record: a new one at `index`; the one at `from`, with new texts, moved to `to` (its place once
    // it is out of the list); the one at `index` gone.
    void insert(std::size_t index, Record record);
    void replace(std::size_t from, std::size_t to, Record record);
    void remove(std::size_t index);
    const std::vector<Record>& records() const { return records_; }

    // Called with the record's id and the button when its edit or delete button is pressed.
    std::function<void(const std::string& id, QWidget* button)> onEdit, onRemove;

    // The rows made now, in list order (those near the view, and the one holding the focus).
    QList<ListRow*> rows() const;
    // The row of `id` made and placed (scrolled into view when in a scroll area); null when not listed.
    ListRow* bringIn(const std::string& id);
    // How many row widgets exist.
    int madeRows() const { return int(rows_.size()); }

    int heightForWidth(int width) const override;

protected:
    void layOut() override;
    void place() override;
    int places() const override { return int(records_.size()); }
    QWidget* bringInRow(int place) override;
    QWidget* rowHolding(QWidget* widget) const override;
    int placeOf(const QWidget* row) const override;
    std::vector<QWidget*> stopsOf(QWidget* row) const override;

private:
    // A row's height at one width follows from its title's lines (one to three) and whether it has a
    // detail line: the measuring row gives those six heights and the title's width once per width.
    struct Geometry {
        qreal titleWidth;
        int height[4][2];  // [lines][detail]; [0] unused
    };
    const Geometry& geometryAt(int width) const;
    int recordHeight(std::size_t index, int width) const;
    ListRow* makeRow(const Record& record);
    // The row goes (its own Delete button may be mid-click: it is deleted once that returns).
    void dropRow(ListRow* row);
    // After one record changed at `from`: the places from there on, the list's height, the rows in view.
    void changedFrom(std::size_t from);
    // Whether ys_ and heights_ hold the places of records_ at the current width.
    bool laidOut() const { return sized() && laidOutWidth_ == width(); }
    ListRow* rowAt(std::size_t index);
    int indexOf(const std::string& id) const;
    ListRow* rowOf(QWidget* widget) const;

    std::vector<Record> records_;
    std::vector<int> ys_;  // by index, at the current width
    std::vector<int> heights_;
    int laidOutWidth_ = -1;
    std::unordered_map<std::string, ListRow*> rows_;
    std::unordered_map<const ListRow*, std::string> ids_;
    std::unordered_map<const ListRow*, QString> keys_;
    std::vector<ListRow*> placed_;
    // Each record's natural title width (at no wrap), kept by id with the title it was measured for...
    mutable std::unordered_map<std::string, std::pair<QString, qreal>> advances_;
    // ...and the heights, by width, then by id, with the texts they were measured for.
    struct Height {
        QString title;
        bool detail;
        int height;
    };
    mutable std::map<int, std::unordered_map<std::string, Height>> measured_;
    mutable std::map<int, Geometry> geometries_;
    // The list's height at the other widths the layouts around it ask about (a scroll area tries its
    // viewport's width without the scroll bar too), kept up to date by each one-record change.
    mutable std::map<int, int> totals_;
    // Adds `sign` times the record at `index`'s height and its spacing to each of totals_.
    void countInTotals(std::size_t index, int sign);
    ListRow* measure_ = nullptr;  // never shown
    QPointer<ListRow> focusedRow_;
};
