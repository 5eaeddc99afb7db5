/*
 * Draws a shortcut as a row of small fixed-size boxes, with a hint widget kept permanently at the
 * front. The constructor and both setters store their state and then go through sync(), which
 * throws the old boxes away and builds new ones from the stored keys. The outline around the row
 * is painted by the parent itself, from the same flag that shows the hint.
 */
#include "Quillet/Primitives/KeyCaps.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

class Cap : public QWidget {
public:
    Cap(const QString& key, QWidget* parent) : QWidget(parent), key_(key) {
        setFont(Theme::font(11, QFont::Medium, true));
        // At least as wide as the cap is high, so a narrow letter gets a square: an advance of 8
        // gives 20, raised to 22, while an advance of 30 gives 42.
        const int width = std::max(22, QFontMetrics(font()).horizontalAdvance(key) + 12);
        setFixedSize(width, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Kit::fillRounded(p, rect(), 5, Theme::surface(this));
        Kit::outlineInside(p, rect(), 5, 1, Theme::border(this));
        p.setPen(Theme::text(this));
        p.drawText(rect(), Qt::AlignCenter, key_);
    }

private:
    QString key_;
};

}  // namespace

KeyCaps::KeyCaps(const QStringList& keys, bool listening, QWidget* parent)
    : QWidget(parent), keys_(keys), listening_(listening) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(4, 4, 4, 4);
    row_->setSpacing(4);
    hint_ = new Text(tr("Press keys…"), Theme::xs(), Theme::textMuted, this);
    row_->addWidget(hint_);
    Kit::setAccessible(this, QAccessible::StaticText, Kit::AccessibleShape::combined);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Needs row_ and hint_ in place, since it adds to one and shows or hides the other.
    sync();
}

void KeyCaps::setKeys(const QStringList& keys) {
    if (keys == keys_) return;
    keys_ = keys;
    sync();
}

void KeyCaps::setListening(bool listening) {
    listening_ = listening;
    sync();
}

void KeyCaps::sync() {
    // Deleting a cap also takes it out of the layout, so the hint stays first and new caps follow
    // it. The list must be cleared next, or it would hold dangling pointers.
    qDeleteAll(caps_);
    caps_.clear();
    for (const QString& key : keys_) {
        auto* cap = new Cap(key, this);
        row_->addWidget(cap);
        caps_ << cap;
    }
    hint_->setVisible(listening_);
    setAccessibleName(listening_ ? tr("Recording shortcut") : keys_.join(u' '));
    update();
}

void KeyCaps::paintEvent(QPaintEvent*) {
    if (!listening_) return;
    QPainter p(this);
    Kit::outlineInside(p, rect(), 7, 2, Theme::accent(this));
}
