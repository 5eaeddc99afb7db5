/*
 * Shows the program's GNOME shortcuts with one button that adds or removes them. sync() reads the
 * entries and sets bound_, which picks the caption, the button's label, the row shown and what the
 * next click does. It runs at construction, on show, after a click and on changed(), so the panel
 * also follows changes made elsewhere in the program.
 */
#include "Quillet/Hub/CustomShortcutsPanel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

QString titleOf(keys::ShortcutAction action) {
    switch (action) {
    case keys::ShortcutAction::handsFree: return CustomShortcutsPanel::tr("Hands-free");
    case keys::ShortcutAction::pasteLast: return CustomShortcutsPanel::tr("Paste last dictation");
    case keys::ShortcutAction::pushToTalk: return CustomShortcutsPanel::tr("Hold to dictate");
    case keys::ShortcutAction::cancel: return CustomShortcutsPanel::tr("Cancel");
    }
    return {};
}

}  // namespace

CustomShortcutsPanel::CustomShortcutsPanel(CustomShortcuts& shortcuts, QWidget* parent)
    : QWidget(parent), shortcuts_(shortcuts) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    auto* about = new Text(tr("GNOME runs Tavro's shortcuts from its own settings, on a key's press only, and takes "
                              "Right Ctrl as either Ctrl."),
                           Theme::xs(), Theme::textMuted, this);
    about->setWrap(true);
    column_->addWidget(about);
    state_ = new Text({}, Theme::xs(), Theme::text, this);
    column_->addWidget(state_);
    button_ = new AppButton({}, {.variant = AppButtonStyle::Variant::secondary, .small = true}, this);
    // bound_ is as the last sync() left it, so the click does what the label says. add() and
    // remove() emit changed() before they return, so sync() has already run by the time the
    // problem text is set.
    connect(button_, &QPushButton::clicked, this, [this] {
        const std::optional<QString> problem = bound_ ? shortcuts_.remove() : shortcuts_.add();
        problem_->setText(problem.value_or(QString()));
        problem_->setVisible(problem.has_value());
        sync();
    });
    column_->addWidget(button_, 0, Qt::AlignLeft);
    problem_ = new Text({}, Theme::xs(), Theme::warning, this);
    problem_->setWrap(true);
    problem_->hide();
    column_->addWidget(problem_);
    connect(&shortcuts_, &CustomShortcuts::changed, this, &CustomShortcutsPanel::sync);
    // Has to come after state_ and button_ are made, since sync() writes to both.
    sync();
}

void CustomShortcutsPanel::showEvent(QShowEvent* event) {
    sync();  // the user may have changed them in GNOME's Settings meanwhile
    QWidget::showEvent(event);
}

void CustomShortcutsPanel::sync() {
    const std::vector<CustomShortcuts::Entry> bound = shortcuts_.bound();
    bound_ = !bound.empty();
    const std::vector<CustomShortcuts::Entry> shown = bound_ ? bound : shortcuts_.wanted();
    state_->setText(bound_ ? tr("In GNOME's settings:") : tr("Not in GNOME's settings yet. The button adds:"));
    button_->setText(bound_ ? tr("Remove from GNOME's shortcuts") : tr("Add to GNOME's shortcuts"));
    // The row is rebuilt whole on each sync. The old one leaves the layout at once, while
    // deleteLater() puts off its destruction until control is back in the event loop.
    if (entries_) {
        column_->removeWidget(entries_);
        entries_->deleteLater();
    }
    entries_ = new QWidget(this);
    auto* row = new QHBoxLayout(entries_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (const CustomShortcuts::Entry& e : shown) {
        row->addWidget(new Text(titleOf(e.action), Theme::sm(), Theme::text, entries_));
        row->addWidget(new KeyCaps(e.keys, false, entries_));
        row->addSpacing(16);
    }
    row->addStretch(1);
    // Placed relative to state_, so the new row lands between the caption and the button on every
    // rebuild.
    column_->insertWidget(column_->indexOf(state_) + 1, entries_);
}
