#include "Quillet/Primitives/ListRow.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// Between the end of the texts and the action strip.
constexpr int stripGap = 8;

class IconView : public QWidget {
public:
    explicit IconView(QWidget* parent) : QWidget(parent) {
        setFixedSize(22, 22);
        Kit::setAccessible(this, QAccessible::Graphic, Kit::AccessibleShape::hidden);
    }
    QIcon icon;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        icon.paint(&p, rect());  // stretched into 22 × 22
    }
};

// The strip behind the action buttons: a card fill, so it covers the end of the text beneath it.
class Strip : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Kit::fillRounded(p, rect(), 7, Theme::card(this));
    }
};

}  // namespace

ListRow::ListRow(Content content, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    iconView_ = new IconView(this);
    row->addWidget(iconView_, 0, Qt::AlignVCenter);
    leading_ = new Text(QString(), Theme::xs(), Theme::textMuted, this);
    leading_->setFixedWidth(56);
    row->addWidget(leading_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new Text(QString(), Theme::sm(), Theme::text, this);
    title_->setWrap(true);
    title_->setMaxLines(3);
    detail_ = new Text(QString(), Theme::xs(), Theme::textMuted, this);
    // The row's own name and description say what they show.
    for (Text* text : {leading_, title_, detail_}) Kit::setAccessible(text, QAccessible::StaticText, Kit::AccessibleShape::hidden);
    Kit::setAccessible(this, QAccessible::ListItem);
    // Centred by stretches, not by an alignment: an aligned layout is given the height of its size hint,
    // worked out at the title's hint width, and a title that wraps to more lines at the row's own width
    // lost its last line (at a scale factor of 2).
    texts->addStretch(1);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    strip_ = new Strip(this);
    stripRow_ = new QHBoxLayout(strip_);
    stripRow_->setContentsMargins(4, 2, 4, 2);
    // The buttons keep their order in a mirrored row.
    strip_->setLayoutDirection(Qt::LeftToRight);
    stripRow_->setSpacing(2);
    strip_->hide();  // until it has an action
    // Transparent rather than hidden while the actions do not show, so the keyboard can reach them.
    fade_ = new QGraphicsOpacityEffect(strip_);
    fade_->setOpacity(0);
    strip_->setGraphicsEffect(fade_);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        const bool within = now && (now == this || isAncestorOf(now));
        if (within == focusWithin_) return;
        focusWithin_ = within;
        sync();
    });

    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setContent(std::move(content));
}

void ListRow::setContent(Content content) {
    content_ = std::move(content);
    sync();
}

void ListRow::addAction(QWidget* action) {
    action->setParent(strip_);
    // Taken by the keyboard only, so a click leaves the strip to the pointer.
    if (action->focusPolicy() != Qt::NoFocus) action->setFocusPolicy(Qt::TabFocus);
    stripRow_->addWidget(action);
    strip_->show();
    placeStrip();
}

int ListRow::actionsRoom() const { return stripRow_->count() ? strip_->sizeHint().width() + stripGap : 0; }

bool ListRow::actionsShown() const { return hovered_ || focusWithin_ || content_.showActions; }

void ListRow::sync() {
    iconView_->setVisible(!content_.icon.isNull());
    static_cast<IconView*>(iconView_)->icon = content_.icon;
    leading_->setVisible(content_.leading.has_value());
    leading_->setText(content_.leading.value_or(QString()));
    title_->setText(content_.title);
    title_->setColor(content_.failed ? Theme::danger : Theme::text);
    detail_->setVisible(content_.detail.has_value());
    detail_->setText(content_.detail.value_or(QString()));
    setAccessibleName(content_.spoken.value_or(content_.title));
    setAccessibleDescription(content_.spoken ? QString() : content_.detail.value_or(QString()));
    // The effect is off while the strip shows, so the buttons paint as they do anywhere else.
    fade_->setEnabled(!actionsShown());
    placeStrip();
    update();
}

void ListRow::placeStrip() {
    // A row whose title reads right to left is laid out as a mirror: its texts start at the right edge,
    // the strip stands at the left. The texts end where the strip begins, so it never covers them when it
    // shows.
    const bool mirrored = content_.title.isRightToLeft();
    setLayoutDirection(mirrored ? Qt::RightToLeft : Qt::LeftToRight);
    const int room = actionsRoom();
    if (mirrored) layout()->setContentsMargins(14 + room, 10, 14, 10);
    else layout()->setContentsMargins(14, 10, 14 + room, 10);
    const QSize size = strip_->sizeHint();
    strip_->setGeometry(mirrored ? 14 : width() - 14 - size.width(), (height() - size.height()) / 2, size.width(),
                        size.height());
    strip_->raise();
}

void ListRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeStrip();
}

void ListRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    sync();
    QWidget::enterEvent(event);
}

void ListRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    sync();
    QWidget::leaveEvent(event);
}

void ListRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r = rect();
    Kit::fillRounded(p, r, 10, Theme::card(this));
    Kit::outlineInside(p, r, 10, 1, actionsShown() ? Theme::borderInput(this, 0.6) : Theme::border(this));
    // A row that takes the focus itself (the history's, walked with the arrow keys) shows where it is.
    if (hasFocus()) Kit::focusRing(p, this, r, 10);
}
