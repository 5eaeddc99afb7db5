#include "Quillet/Hub/LanguagePicker.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

constexpr int kMaxWidth = 320;

// The menu button drawn as the microphone picker above it is, one look for both (the style's tool button
// puts its menu arrow over the end of the title, and its combo box has other corners and arrow).
class MenuPickerButton : public QToolButton {
public:
    using QToolButton::QToolButton;

    // The title whole (measured as it is drawn, to the fraction of a pixel).
    QSize sizeHint() const override {
        return {int(std::ceil(QFontMetricsF(Theme::sm()).horizontalAdvance(text()))) + 1 + Kit::pickerChrome,
                Kit::pickerHeight};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Kit::pickerBox(p, this, text(), hasFocus() || isDown());
    }
};

// A menu that stays open while its check items are ticked, by click, Return or Space, so several
// languages take one opening; any other item closes it as usual.
class CheckMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressed_ = rect().contains(event->position().toPoint());
        QMenu::mousePressEvent(event);
    }
    // Only a click made in the menu: the release of the click that opened it (the menu may open under the
    // pointer, to fit the screen) ticks nothing, as QMenu has it.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (std::exchange(pressed_, false) && toggle(actionAt(event->position().toPoint()))) return;
        QMenu::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && toggle(activeAction())) return;
        QMenu::keyPressEvent(event);
    }

private:
    bool toggle(QAction* item) {
        if (!item || !item->isCheckable() || !item->isEnabled()) return false;
        item->trigger();
        return true;
    }

    bool pressed_ = false;
};

}  // namespace

LanguagePicker::LanguagePicker(Prefs& prefs, QWidget* parent) : QWidget(parent), prefs_(prefs) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    button_ = new MenuPickerButton(this);
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button_->setMaximumWidth(kMaxWidth);
    button_->setFont(Theme::sm());
    button_->setAccessibleName(tr("Dictation languages"));
    menu_ = new CheckMenu(button_);
    button_->setMenu(menu_);
    column->addWidget(button_, 0, Qt::AlignLeft);
    note_ = new Text({}, Theme::xs(), Theme::textMuted, this);
    note_->setWrap(true);
    column->addWidget(note_);

    connect(menu_->addAction(tr("Detect automatically")), &QAction::triggered, this,
            [this] { prefs_.setLanguages({}); });
    menu_->addSeparator();
    for (const auto& language : Prefs::allLanguages()) {
        QAction* item = menu_->addAction(language.name);
        item->setCheckable(true);
        item->setData(language.code);
        connect(item, &QAction::triggered, this, [this, code = language.code](bool on) {
            QStringList codes = prefs_.languages();
            if (on) {
                if (!codes.contains(code)) codes << code;
            } else {
                codes.removeAll(code);
            }
            prefs_.setLanguages(codes);
            sync();  // the item shows the stored state even when nothing changed
        });
    }
    connect(&prefs_, &Prefs::languagesChanged, this, &LanguagePicker::sync);
    connect(&prefs_, &Prefs::privateModeChanged, this, &LanguagePicker::sync);
    sync();
}

QString LanguagePicker::titleFor(const QStringList& codes) {
    if (codes.isEmpty()) return tr("Detect automatically");
    QStringList names;
    for (const auto& language : Prefs::allLanguages())
        if (codes.contains(language.code)) names << language.name;
    return names.join(QStringLiteral(", "));
}

const QString& LanguagePicker::note() const { return note_->text(); }

void LanguagePicker::sync() {
    const QStringList codes = prefs_.languages();
    title_ = titleFor(codes);
    const QFontMetricsF fm(Theme::sm());
    // Room for the box's insets and chevron.
    button_->setText(fm.elidedText(title_, Qt::ElideRight, kMaxWidth - Kit::pickerChrome - 2));
    button_->setToolTip(title_);
    for (QAction* item : menu_->actions())
        if (item->isCheckable()) item->setChecked(codes.contains(item->data().toString()));
    note_->setText(prefs_.privateMode()
                       ? tr("In Private mode one language is used: the one you pick, or your system's own.")
                       : tr("Pick one for the best accuracy. With several, or none, the language is detected each time."));
}
