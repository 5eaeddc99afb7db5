/*
 * Lays out one checkable button per title and shows the selection by checking the button whose
 * text equals it. A click passes through setSelection before the signal goes out. Painting is
 * shared: a tab draws its text and accent underline, the strip draws the focus ring around the
 * focused tab, and a raised child draws the base line on top.
 */
#include "Quillet/Primitives/UnderlineTabs.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

namespace {

class Tab : public KitButton {
public:
    Tab(const QString& title, QWidget* parent) : KitButton(parent) {
        Kit::setAccessible(this, QAccessible::PageTab);
        setText(title);
        setCheckable(true);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // Sized for the semibold face, so selecting a tab never moves its neighbours.
        const QFontMetrics fm(Theme::font(13, QFont::DemiBold));
        // The 16 is the 8 above and 8 below that paintEvent takes off again before it draws the
        // text.
        return {fm.horizontalAdvance(text()), fm.height() + 16};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(Theme::font(13, isChecked() ? QFont::DemiBold : QFont::Normal));
        p.setPen(isChecked() ? Theme::text(this) : Theme::textMuted(this));
        p.drawText(rect().adjusted(0, 8, 0, -8), Qt::AlignCenter, text());
        if (isChecked()) p.fillRect(QRectF(0, height() - 2, width(), 2), Theme::accent(this));
    }
    // The strip draws the focus ring around the tab, a little wider than the tab itself.
    void focusInEvent(QFocusEvent* event) override {
        KitButton::focusInEvent(event);
        // The ring reaches outside this tab's own area, so repainting the tab alone would leave an
        // old ring behind.
        parentWidget()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        KitButton::focusOutEvent(event);
        parentWidget()->update();
    }
};

// The strip's base line, over the tabs (children paint after their parent, so it is a raised child).
class BaseLine : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::border(this)); }
};

}  // namespace

UnderlineTabs::UnderlineTabs(const QStringList& tabs, const QString& selection, QWidget* parent)
    : QWidget(parent), tabs_(tabs), selection_(selection) {
    Kit::setAccessible(this, QAccessible::PageTabList);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    for (const QString& title : tabs) {
        auto* tab = new Tab(title, this);
        tab->setObjectName(title);
        connect(tab, &QAbstractButton::clicked, this, [this, title] {
            // The click has already toggled the checkable button, so a click on the selected tab
            // would leave it unchecked without this.
            setSelection(title);
            emit selectionChanged(title);
        });
        buttons_ << tab;
        row->addWidget(tab);
    }
    row->addStretch(1);
    baseLine_ = new BaseLine(this);
    // The line covers the bottom row of the tabs and would otherwise take clicks meant for them.
    baseLine_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSelection(selection);
}

// Emits nothing, so a selectionChanged handler can call it without a loop.
void UnderlineTabs::setSelection(const QString& selection) {
    selection_ = selection;
    for (KitButton* tab : buttons_) tab->setChecked(tab->text() == selection);
}

void UnderlineTabs::paintEvent(QPaintEvent*) {
    for (KitButton* tab : buttons_) {
        if (!tab->hasFocus()) continue;
        QPainter p(this);
        // Clipped to the strip: a first tab spanning 0 to 40 asks for -5 to 45 and gets 0 to 45.
        Kit::focusRing(p, this, QRectF(tab->geometry()).adjusted(-5, 3, 5, -3).intersected(QRectF(rect())), 5);
    }
}

void UnderlineTabs::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    baseLine_->setGeometry(0, height() - 1, width(), 1);
    baseLine_->raise();
}
