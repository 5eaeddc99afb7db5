/*
 * Draws a brand-coloured card with a greeting, a hint with key caps and a decorative level meter.
 * The constructor puts the hint on one line and notes the width that line needs; each resize then
 * compares the card's text width with it, and placeHint() moves the end of the hint below the line
 * or back. The static functions supply the default hint and a greeting from the clock and the
 * user's account.
 */
#include "Quillet/Primitives/HeroCard.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QPainter>
#include <QVBoxLayout>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// A key cap on the brand colour.
class HeroCap : public QWidget {
public:
    HeroCap(const QString& key, QWidget* parent) : QWidget(parent), key_(key) {
        setFont(Theme::font(12, QFont::Medium, true));
        const QFontMetrics fm(font());
        // Leaves 7 free on each side of the key's name and 2 above and below, as the text is drawn
        // centred.
        setFixedSize(fm.horizontalAdvance(key) + 14, fm.height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Kit::fillRounded(p, rect(), 6, Theme::onBrand(this, 0.18));
        p.setPen(Theme::onBrand(this));
        p.drawText(rect(), Qt::AlignCenter, key_);
    }

private:
    QString key_;
};

}  // namespace

HeroCard::Hint HeroCard::holdHint(const QStringList& keys) {
    return {tr("Hold"), keys, tr("and talk. Let go to paste.")};
}

HeroCard::HeroCard(const QStringList& keys, const QString& greeting, QWidget* parent)
    : HeroCard(greeting, holdHint(keys), parent) {}

HeroCard::HeroCard(const QString& greeting, const Hint& hint, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(22, 20, 22, 20);
    texts_ = new QVBoxLayout;
    texts_->setSpacing(6);
    // Sentences wrap rather than lose words, in a narrow window (a large scale factor on a small screen).
    auto* hello = new Text(greeting, Theme::font(22, QFont::DemiBold), Theme::onBrand, this);
    hello->setWrap(true);
    texts_->addWidget(hello);
    hint_ = new QHBoxLayout;
    hint_->setSpacing(6);
    auto* hold = new Text(hint.before, Theme::sm(), Theme::onBrand, this);
    hold->setColor(Theme::onBrand, 0.9);
    // Keeps the words before the keys whole, so a narrow card takes its width from the wrapping
    // text instead.
    hold->setMinimumWidth(hold->sizeHint().width());
    hint_->addWidget(hold);
    for (const QString& key : hint.keys) hint_->addWidget(new HeroCap(key, this));
    rest_ = new Text(hint.after, Theme::sm(), Theme::onBrand, this);
    rest_->setColor(Theme::onBrand, 0.9);
    rest_->setWrap(true);
    hint_->addWidget(rest_);
    hint_->addStretch(1);
    // Measured while the end of the hint is still in the row; placeHint() needs this full width
    // even after that text has moved out.
    oneLine_ = hint_->sizeHint().width();
    texts_->addLayout(hint_);
    row->addLayout(texts_, 1);
    row->addWidget(new LevelMeter({0.3, 0.7, 0.45, 1.0, 0.55, 0.25, 0.6, 0.85, 0.4}, Theme::onBrand, 34, this), 0,
                   Qt::AlignVCenter);
    Kit::setAccessible(this, QAccessible::StaticText, Kit::AccessibleShape::combined);
    // The trailing space belongs to the keys, so a hint without keys does not get two spaces in a
    // row.
    const QString keys = hint.keys.isEmpty() ? QString() : hint.keys.join(u' ') + u' ';
    setAccessibleName(greeting + QStringLiteral(". ") + hint.before + u' ' + keys + hint.after);
    // As tall as its lines at its width (a fixed height would keep the one-line height).
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString HeroCard::greeting(const QDateTime& now, const QString& fullName) {
    const int hour = now.time().hour();
    // Noon already counts as afternoon and 18:00 as evening; the hours after midnight are morning.
    const QString salutation = hour < 12 ? tr("Good morning") : hour < 18 ? tr("Good afternoon") : tr("Good evening");
    const QStringList words = fullName.split(u' ', Qt::SkipEmptyParts);
    // Only the first word of the name is used, and an empty or blank name gives the salutation
    // alone.
    return words.isEmpty() ? salutation : salutation + QStringLiteral(", ") + words.first();
}

QString HeroCard::greeting() { return greeting(QDateTime::currentDateTime(), userFullName()); }

QString HeroCard::userFullName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The strings of the entry lie in the buffer, so it must live until the name is copied below.
    // A failed lookup gives an empty name.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos) return {};
    // The field may hold further details after commas; the name is the part before the first.
    return QString::fromLocal8Bit(found->pw_gecos).section(u',', 0, 0);
}

void HeroCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The column has no width before it is first laid out, so the card's own width stands in.
    placeHint(texts_->geometry().width() > 0 ? texts_->geometry().width() : width());
}

void HeroCard::placeHint(int width) {
    const bool broken = width < oneLine_;
    // Only crossing the limit moves the text; other resizes leave the layouts alone.
    if (broken == broken_) return;
    broken_ = broken;
    hint_->removeWidget(rest_);
    if (broken) texts_->addWidget(rest_);
    else hint_->insertWidget(hint_->count() - 1, rest_);
    updateGeometry();
}

void HeroCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Kit::fillRounded(p, rect(), 18, Theme::brand(this));
}
