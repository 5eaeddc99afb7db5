#pragma once
// Holds one widget at most `maxWidth` wide, centred in whatever width it is given; its height follows the
// widget's height for that width. For the column of a page in a scroll area: box layouts with stretches
// on both sides hand the stretches a few pixels even when the widget has not reached its maximum, and
// report as their minimum height the one at their narrowest, which a scroll area keeps at any width.
//
//   auto* content = new QWidget;
//   new CentredLayout(content, 760);   // then content->layout()->addWidget(column)
//   scroll->setWidget(content);

#include <QLayout>

class CentredLayout : public QLayout {
public:
    CentredLayout(QWidget* parent, int maxWidth);
    ~CentredLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return item_ ? 1 : 0; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    // For a widget whose height follows its width, only a width: the height comes from heightForWidth
    // alone. Its own minimum height is the one it has at its narrowest, every text wrapped to the most
    // lines; a scroll area would keep that at any width, a blank stretch below the page to scroll into.
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return item_ && item_->hasHeightForWidth(); }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
    void setGeometry(const QRect& rect) override;

private:
    int maxWidth_;
    QLayoutItem* item_ = nullptr;
};
