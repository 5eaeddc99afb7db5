#pragma once
// The history list of the Home page: day headings, each followed by that day's rows, for up to the 2,000
// transcripts the store lists.
//
// Built for long histories: only the rows near the visible part of the enclosing scroll area exist as
// widgets. A row is made the first time it comes near the view and then kept, keyed by its transcript's
// id, until that transcript leaves the store; a search only changes which rows are placed, never rebuilds
// them. Row heights come from one measuring row and are kept per width. A row's title is laid out only when
// the row first comes near the view (and then only as far as its three lines); until then its height is
// estimated from its characters' widths, so opening a long history costs what the rows in view cost, and
// the list's height grows or shrinks a little as rows are measured. The list is one Tab stop: Tab enters it at
// the row last focused (the first before that), the arrow keys walk the rows in list order, making the next
// row on the way, and a row's buttons are worked from its context menu (TranscriptRow). When the focused
// row goes (deleted), the row in its place takes the focus.
//
//   list->setTranscripts(store.transcripts());   // after each re-read of the store
//   list->setGroups(groups);                     // after that and after each change of the search

#include <QDate>
#include <QPointer>

#include "Quillet/Hub/NearViewList.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Quillet/Store/Store.h"

class ListRow;
class QScrollArea;
class Text;
class TranscriptRow;
struct HubServices;

class HistoryList : public NearViewList {
    Q_OBJECT
public:
    struct DayGroup {
        QDate day;
        std::vector<const Transcript*> items;  // into the list given to setTranscripts, newest first
    };

    static constexpr int groupSpacing = 24;  // between two days
    static constexpr int rowSpacing = 8;     // between a heading and its rows, and between rows

    explicit HistoryList(HubServices& services, QWidget* parent = nullptr);
    ~HistoryList() override;

    // Every transcript the store lists: rows of transcripts no longer there go, the others take their new
    // state. The pointers given to setGroups must point into this same vector.
    void setTranscripts(const std::vector<Transcript>& transcripts);
    // What to list, days newest first; `today` decides which heading reads "Today" and "Yesterday".
    void setGroups(const std::vector<DayGroup>& groups, QDate today);

    // The row of a transcript, when it has been made (it may be placed out of view).
    TranscriptRow* row(const std::string& id) const;
    // The rows placed and shown now, top to bottom.
    std::vector<TranscriptRow*> shownRows() const;
    // The headings shown now, top to bottom.
    std::vector<Text*> shownHeadings() const;
    // How many row widgets exist.
    int madeRows() const { return int(rows_.size()); }
    // Where the row of `id` lies (in list coordinates), made or not; empty when it is not listed.
    QRect rowRect(const std::string& id) const;

    int heightForWidth(int width) const override;

protected:
    int places() const override { return int(entries_.size()); }
    QWidget* bringInRow(int place) override;
    QWidget* rowHolding(QWidget* widget) const override;
    int placeOf(const QWidget* row) const override;
    std::vector<QWidget*> stopsOf(QWidget* row) const override;

private:
    struct Entry {
        bool heading;
        QDate day;
        const Transcript* transcript;  // rows only
        int y = 0;
        int height = 0;
    };

    // How a row's height follows from its title at one width: the title's width (with and without an
    // icon) and the row's height for one, two and three title lines.
    struct RowGeometry {
        int titleWidth[2];  // [no icon, icon]
        int height[4];      // by title lines; [0] unused
    };
    const RowGeometry& geometryAt(int width) const;
    // The row's height at `width`: measured (its title laid out), or, unless `exact`, the estimate when it
    // hasn't been measured yet.
    int rowHeight(const Transcript& t, int width, bool exact) const;
    int estimatedLines(const QString& title, qreal titleWidth) const;
    // What the row's action strip takes from its title's width.
    int actionsRoom(const Transcript& t) const;
    bool isMeasured(const Entry& e, int width) const;
    // Measures the entries [from, to) at the current width; when a height changed, lays the list out again
    // and returns true.
    bool measureRows(std::size_t from, std::size_t to);
    int headingHeight() const;
    // The entries' y and height for the current width, and the list's height.
    void layOut() override;
    void place() override;
    TranscriptRow* makeRow(const Transcript& t);
    Text* makeHeading(QDate day);
    void focusChanged(QWidget* now);
    TranscriptRow* rowOf(QWidget* widget) const;
    int entryOf(const TranscriptRow* row) const;
    // The row at entry `index`, made, placed and scrolled into view.
    TranscriptRow* bringIn(int index);

    HubServices& services_;
    std::vector<Entry> entries_;
    QDate today_;
    std::unordered_map<std::string, TranscriptRow*> rows_;
    std::map<QDate, Text*> headings_;
    std::vector<QWidget*> placed_;  // shown now
    // What a row's height depends on, per transcript id (its title and whether it has an icon)...
    std::unordered_map<std::string, std::pair<QString, bool>> measuredAs_;
    // ...and the heights, by width, then by id.
    struct Height {
        int height;
        bool exact;  // measured, not estimated
    };
    mutable std::map<int, std::unordered_map<std::string, Height>> heights_;
    mutable std::unordered_map<char16_t, qreal> advances_;  // the title font's, by character
    mutable std::map<int, RowGeometry> geometries_;
    mutable std::map<int, int> rooms_;  // actionsRoom by the kinds of buttons
    ListRow* measure_ = nullptr;  // the measuring row, never shown
    QPointer<TranscriptRow> focusedRow_;
    // The place of the row that went with the keyboard's focus, until the next groups give it to another.
    int refocusAt_ = -1;
};
