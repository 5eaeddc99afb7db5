#pragma once
// What the main window's long lists (the history, the dictionary and the snippets) share: a widget that
// makes and places only the rows near the visible part of the scroll area around it. It finds that scroll
// area, and asks for a new placing whenever the view scrolls, resizes, or the list moves or shows; a
// resize lays the list out first.
//
// It also walks the keyboard focus: the list itself is only a door into its rows, and Tab goes through
// one row's stops, then the next row's. A list made one stop (setOneStop) is entered by Tab at the row
// that had the focus last (the first one before that), and left by the next Tab; the arrow keys move
// between its rows (Up, Down, Home, End).
//
//   class Rows : public NearViewList {
//       void layOut() override { ... the rows' y and heights at width(); total_ = ... }
//       void place() override { if (!sized()) return; const QRect near = nearView(total_); ... }
//       ... the four focus hooks ...
//   };

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

class QLayout;
class QScrollArea;

class NearViewList : public QWidget {
    Q_OBJECT
public:
    QSize sizeHint() const override { return {minimumMeasuredWidth - 1, total_}; }
    bool hasHeightForWidth() const override { return true; }

protected:
    // Layouts also ask at widths no row is ever shown at (0, a size hint's guess) while working out their
    // own hints; below this one a list answers with what it has, not measuring its rows.
    static constexpr int minimumMeasuredWidth = 300;

    explicit NearViewList(QWidget* parent);
    ~NearViewList() override;

    // The rows' places at the current width.
    virtual void layOut() = 0;
    // Makes, places and shows the rows near the view; hides the others.
    virtual void place() = 0;

    // Laid out by its page at least once: before that the width is a guess, not worth measuring rows at.
    bool sized() const { return sized_; }
    // The scroll area around the list, once found (none outside one).
    QScrollArea* scrollArea() const;
    void watchScrollArea();
    // The part of the list near the view, in list coordinates: the view and one view height above and
    // below it, so a short scroll or a Tab finds its rows made. Outside a scroll area, all `total` of it.
    QRect nearView(int total) const;

    // Forgets every size a never-shown row's layout and its nested layouts keep: they are cleared all the
    // way down only when activated, and would answer with the previous texts' heights.
    static void invalidateAll(QLayout* layout);

    // Keeps `byWidth` (and `alongside`, keyed alike) to `kept` widths, dropping those furthest from
    // `width` first: a resize passes through near widths.
    template <class ByWidth, class Alongside>
    static void keepNearWidths(ByWidth& byWidth, Alongside& alongside, int width, std::size_t kept) {
        while (byWidth.size() > kept) {
            auto far = std::max_element(byWidth.begin(), byWidth.end(), [width](const auto& a, const auto& b) {
                return std::abs(a.first - width) < std::abs(b.first - width);
            });
            alongside.erase(far->first);
            byWidth.erase(far);
        }
    }

    // The whole list is one Tab stop, its rows walked with the arrow keys.
    void setOneStop(bool one) { oneStop_ = one; }
    // Gives the focus to the first stop of the row at `place` (its last going back), or of the nearest row
    // from there in the direction of `step`; false when there is none.
    bool focusRowFrom(int place, int step, Qt::FocusReason reason);

    // Where focus goes, over the list's places in order (its rows, and what lies between them):
    virtual int places() const = 0;
    // The row at `place`, made, placed and in view; null where no row is (a heading) or none can be made yet.
    virtual QWidget* bringInRow(int place) = 0;
    // The row `widget` is in, and a row's place; null and -1 for none of the list's.
    virtual QWidget* rowHolding(QWidget* widget) const = 0;
    virtual int placeOf(const QWidget* row) const = 0;
    // A row's focus stops in Tab order.
    virtual std::vector<QWidget*> stopsOf(QWidget* row) const = 0;

    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The list's height at its width, as last laid out.
    int total_ = 0;

private:
    bool sized_ = false;
    bool oneStop_ = false;
    // In a one-stop list, the row that had the focus last.
    QPointer<QWidget> lastRow_;
    QMetaObject::Connection watchFocus_;
    QPointer<QScrollArea> scrollArea_;
};
