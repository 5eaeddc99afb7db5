#pragma once
// What the main window's long lists (the history, the dictionary and the snippets) share: a widget that
// makes and places only the rows near the visible part of the scroll area around it. It finds that scroll
// area, and asks for a new placing whenever the view scrolls, resizes, or the list moves or shows; a
// resize lays the list out first.
//
//   class Rows : public NearViewList {
//       void layOut() override { ... the rows' y and heights at width() ... }
//       void place() override { if (!sized()) return; const QRect near = nearView(total); ... }
//   };

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

class QLayout;
class QScrollArea;

class NearViewList : public QWidget {
    Q_OBJECT
protected:
    explicit NearViewList(QWidget* parent);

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

    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool sized_ = false;
    QPointer<QScrollArea> scrollArea_;
};
