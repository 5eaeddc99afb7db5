/*
 * Builds the settings page as one column of titled sections and keeps its controls in step with
 * the preferences. The appearance cards and history radios write to Prefs when clicked, and the
 * change signals of Prefs run sync, which marks the current choice; so a change made elsewhere
 * shows here too. The Cloud section exists only outside Private mode: syncCloud builds and removes
 * it inside a place that stays in the column. Deleting the history and opening at login act on the
 * store and the login item directly, and each handles a failure where it is shown.
 */
#include "Quillet/Hub/SettingsPage.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Platform/Session/SessionKind.h"
#include "Quillet/Hub/CloudSetup.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/CustomShortcutsPanel.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/LanguagePicker.h"
#include "Quillet/Hub/MicPicker.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Hub/PrivacyChoice.h"
#include "Quillet/Hub/ShortcutRow.h"
#include "Quillet/Prefs/LoginItem.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Primitives/Radio.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Sheet.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace {

// Marks a widget of the column as a section and holds its title for sectionTitles(). The Cloud
// place carries it as well; the section inside that place is no direct item of the column, so the
// title is listed once.
constexpr const char* sectionTitleProperty = "quilletSectionTitle";

}  // namespace

// Made at the first call rather than at program start, so tr() can use a translator installed by
// then. sync() matches the cards to this list by index, so both must keep the same order.
const QList<SettingsOption<Appearance>>& SettingsPage::appearances() {
    static const QList<SettingsOption<Appearance>> list{
        {Appearance::light, tr("Light"), tr("Bright and airy.")},
        {Appearance::dark, tr("Dark"), tr("Easy on the eyes at night.")},
        {Appearance::system, tr("Match system"), tr("Follows your system's setting.")},
    };
    return list;
}

// The position here is also the radio's id in the button group: a click on id 1 stores
// HistoryStorage::day.
const QList<SettingsOption<HistoryStorage>>& SettingsPage::retentions() {
    static const QList<SettingsOption<HistoryStorage>> list{
        {HistoryStorage::keep, tr("Keep it"), {}},
        {HistoryStorage::day, tr("Delete after 24 hours"), {}},
        {HistoryStorage::never, tr("Don't keep anything"), {}},
    };
    return list;
}

SettingsPage::SettingsPage(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(32);
    column_->addWidget(new PageTitle(tr("Settings"), tr("Privacy, shortcuts, microphone and languages."), this));

    column_->addWidget(section(tr("Privacy"), new PrivacyChoice(services_, std::nullopt, this)));
    column_->addWidget(appearanceSection());
    column_->addWidget(shortcutsSection());
    column_->addWidget(section(tr("Microphone"), new MicPicker(services_, this)));
    column_->addWidget(section(tr("Languages"), new LanguagePicker(services_.prefs, this)));
    // The Cloud section comes and goes; its place is made now, so assistive technologies list it where it
    // shows, between Languages and History.
    cloudPlace_ = new QWidget(this);
    // Titled even while the place is empty; sectionTitles() leaves it out as long as it is hidden.
    cloudPlace_->setProperty(sectionTitleProperty, tr("Cloud"));
    auto* cloudColumn = new QVBoxLayout(cloudPlace_);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(cloudPlace_);
    column_->addWidget(historySection());
    column_->addWidget(systemSection());
    column_->addStretch(1);

    Prefs& prefs = services_.prefs;
    // The signals report later changes, so both sync methods also run once below for the present
    // values. sync() has to wait until the sections are built, because it reads appearanceCards_
    // and retention_.
    connect(&prefs, &Prefs::appearanceChanged, this, &SettingsPage::sync);
    connect(&prefs, &Prefs::storageChanged, this, &SettingsPage::sync);
    connect(&prefs, &Prefs::privateModeChanged, this, &SettingsPage::syncCloud);
    syncCloud();
    sync();
}

// Puts a heading and `content` in a box of their own and moves `content` into it, whatever parent
// it was made with. The heading is item 0 of the box's layout and the content item 1, which
// syncCloud relies on to put a note between them.
QWidget* SettingsPage::section(const QString& title, QWidget* content) {
    auto* box = new QWidget(this);
    box->setProperty(sectionTitleProperty, title);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* heading = new Text(title, Theme::lg(), Theme::text, box);
    heading->setHeading(true);
    column->addWidget(heading);
    content->setParent(box);
    column->addWidget(content);
    return box;
}

// The closing stretch has no widget and the page title has no title property, so both are passed
// over. isVisibleTo(this) tests visibility within the page, so the answer is the same while the
// page itself is hidden.
QStringList SettingsPage::sectionTitles() const {
    QStringList titles;
    for (int i = 0; i < column_->count(); ++i)
        if (QWidget* w = column_->itemAt(i)->widget(); w && w->isVisibleTo(this) && w->property(sectionTitleProperty).isValid())
            titles.append(w->property(sectionTitleProperty).toString());
    return titles;
}

QWidget* SettingsPage::appearanceSection() {
    auto* cards = new QWidget(this);
    auto* row = new QHBoxLayout(cards);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // A click writes the preference and selects nothing itself; the card is marked when
    // appearanceChanged runs sync().
    appearanceCards_ = addOptionCards(row, tr("Appearance"), appearances(), cards,
                                      [this](Appearance appearance) { services_.prefs.setAppearance(appearance); });
    return section(tr("Appearance"), cards);
}

QWidget* SettingsPage::shortcutsSection() {
    using Slot = ShortcutRow::Slot;
    auto* rows = new QWidget(this);
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // A null pointer decides two things below: the hold-to-dictate row is shown, and the panel of
    // custom shortcuts is not.
    CustomShortcuts* custom = services_.customShortcuts.get();
    // Where no key can be held, push-to-talk has nothing to bind.
    if (!custom)
        column->addWidget(new ShortcutRow(services_, Slot::ptt, tr("Hold to dictate"),
                                          tr("Press it twice quickly to go hands-free."), rows));
    column->addWidget(new ShortcutRow(services_, Slot::handsFree, tr("Hands-free"), tr("Press once to start, again to paste."),
                                      rows));
    column->addWidget(new ShortcutRow(services_, Slot::pasteLast, tr("Paste last dictation"),
                                      tr("Puts your most recent one in again."), rows));
    if (custom) column->addWidget(new CustomShortcutsPanel(*custom, rows));
    // On Wayland without a shortcuts portal the compositor's key bindings run the shortcuts.
    if (const QString lines = services_.dictation->compositorLines(); !lines.isEmpty()) {
        auto* hint = new Text(tr("Your compositor passes these shortcuts on through its key bindings. Add these "
                                 "lines to its configuration (for sway, ~/.config/sway/config) and reload it:"),
                              Theme::xs(), Theme::textMuted, rows);
        hint->setWrap(true);
        column->addWidget(hint);
        auto* shown = new Text(lines.trimmed(), Theme::xs(), Theme::text, rows);
        shown->setWrap(true);
        column->addWidget(shown);
        auto* copy = new AppButton(tr("Copy the lines"), {.variant = AppButtonStyle::Variant::secondary, .small = true},
                                   rows);
        // The lambda holds its own copy of the lines, since the local one is gone by the time of a
        // click. They are copied as they came, while the label shows them trimmed.
        connect(copy, &QPushButton::clicked, this, [lines] { QGuiApplication::clipboard()->setText(lines); });
        column->addWidget(copy, 0, Qt::AlignLeft);
    }
    // Escape cannot be taken for a moment on Wayland.
    column->addWidget(new Text(platform::sessionKind() == platform::SessionKind::wayland
                                   ? tr("Cancel is on the bar; your desktop can give it keys too.")
                                   : tr("Esc cancels a dictation."),
                               Theme::xs(), Theme::textMuted, rows));
    return section(tr("Shortcuts"), rows);
}

QWidget* SettingsPage::historySection() {
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The group's label is not drawn; it names the group for assistive technologies.
    auto* choices = new QWidget(content);
    Kit::setAccessible(choices, QAccessible::Grouping);  // a plain widget is not presented as the radios' group
    choices->setAccessibleName(tr("Keep what I dictate"));
    auto* choiceColumn = new QVBoxLayout(choices);
    choiceColumn->setContentsMargins(0, 0, 0, 0);
    choiceColumn->setSpacing(4);
    // The group is exclusive by default, so checking one radio unchecks the one before it.
    retention_ = new QButtonGroup(this);
    retention_->setObjectName(QStringLiteral("retention"));
    for (qsizetype i = 0; i < retentions().size(); ++i) {
        auto* radio = new Radio(retentions()[i].title, choices);
        retention_->addButton(radio, static_cast<int>(i));
        choiceColumn->addWidget(radio, 0, Qt::AlignLeft);
    }
    // idClicked comes from a user's click and not from setChecked, so sync() can check a radio
    // without writing the preference back. The range test keeps an id outside the list from being
    // used as an index.
    connect(retention_, &QButtonGroup::idClicked, this, [this](int id) {
        if (id >= 0 && id < retentions().size()) services_.prefs.setStorage(retentions()[id].key);
    });
    column->addWidget(choices);

    auto* note = new Text(tr("Kept on this computer only. Recordings are deleted as soon as they're transcribed; a failed "
                             "one is kept up to 14 days so you can retry."),
                          Theme::xs(), Theme::textMuted, content);
    note->setWrap(true);
    note->setMaximumWidth(440);
    column->addWidget(note);

    deleteAll_ = new AppButton(tr("Delete all history…"), AppButtonStyle::Variant::secondary, content);
    deleteAll_->setObjectName(QStringLiteral("deleteAll"));
    connect(deleteAll_, &QPushButton::clicked, this, &SettingsPage::confirmDeleteAll);
    column->addWidget(deleteAll_, 0, Qt::AlignLeft);
    // Stays hidden until a deletion fails; confirmDeleteAll fills it and shows it.
    deleteAllProblem_ = new Text(QString(), Theme::xs(), Theme::danger, content);
    deleteAllProblem_->setObjectName(QStringLiteral("deleteAllProblem"));
    deleteAllProblem_->setWrap(true);
    deleteAllProblem_->setMaximumWidth(440);
    deleteAllProblem_->hide();
    column->addWidget(deleteAllProblem_);
    return section(tr("History"), content);
}

void SettingsPage::confirmDeleteAll() {
    // While a confirmation is still held, another press opens no second sheet.
    if (confirmation_) return;
    auto* sheet = new ConfirmSheet(tr("Delete everything you've dictated?"),
                                   tr("Your dictionary and snippets stay. This can't be undone."), tr("Delete all"),
                                   AppButtonStyle::Variant::danger, this);
    sheet->setObjectName(QStringLiteral("confirmation"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The store is touched only when the sheet is accepted; dismissing it leaves everything as it
    // was. deleteAll returns an error or nothing, and the visibility is set either way, so a
    // success also hides the message of an earlier failure.
    connect(sheet, &QDialog::accepted, this, [this] {
        const std::optional<StoreError> refused = services_.store.deleteAll();
        if (refused)
            deleteAllProblem_->setText(tr("Nothing was deleted: ") + QString::fromStdString(refused->reason()));
        deleteAllProblem_->setVisible(refused.has_value());
    });
    confirmation_ = sheet;
    // open() returns at once without waiting for an answer, which is why the deletion sits in the
    // accepted handler above.
    sheet->open();
}

QWidget* SettingsPage::systemSection() {
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new PermissionRows(services_, content));

    // The login item may be null. The switch is then shown off and disabled, so the user cannot
    // turn it.
    LoginItem* item = services_.loginItem.get();
    login_ = new Switch(tr("Open at login"), item && item->enabled(), content);
    login_->setObjectName(QStringLiteral("openAtLogin"));
    login_->setEnabled(item != nullptr);
    // A change the user makes is carried out at once; when it fails the switch snaps back to what the
    // autostart entry really says, which is itself a change and runs the opposite call once.
    connect(login_, &Switch::toggled, this, [this](bool on) {
        LoginItem* item = services_.loginItem.get();
        if (!item || item->setEnabled(on)) return;
        // Say the user turns it on and the call fails with the entry still off: real is false and
        // the switch is true, so setChecked(false) runs this handler again. If that call fails
        // too, real and the switch are both false and it ends there. Without the comparison with
        // the real state the switch would go on showing a setting that was not made.
        const bool real = item->enabled();
        if (real != login_->isChecked()) login_->setChecked(real);
    });
    column->addWidget(login_, 0, Qt::AlignLeft);
    return section(tr("System"), content);
}

void SettingsPage::syncCloud() {
    const bool show = !services_.prefs.privateMode();
    cloudPlace_->setVisible(show);
    // Nothing to do when the section already matches the mode, so a repeated call neither builds a
    // second section nor replaces the one in use.
    if (show == (cloudSection_ != nullptr)) return;
    if (!show) {
        // Hidden at once, but deleted only when control is back in the event loop, so code of
        // these widgets that is still running can finish. Clearing the pointer makes the next
        // switch to Cloud build a new section.
        cloudSection_->hide();
        cloudSection_->deleteLater();
        cloudSection_ = nullptr;
        return;
    }
    // Built afresh each time it appears, like the views inside it.
    cloudSection_ = section(tr("Cloud"), new CloudSetup(services_, this));
    if (services_.inviteFromEnvironment()) {
        auto* note = new Text(tr("Using the invite code from TAVRO_INVITE, not a code or keys saved here."), Theme::sm(),
                              Theme::textMuted, cloudSection_);
        note->setWrap(true);
        // Index 1 lies between the heading and the cloud setup. The cast holds because section()
        // gives its box a QVBoxLayout.
        static_cast<QVBoxLayout*>(cloudSection_->layout())->insertWidget(1, note);
    }
    // section() made the box a child of the page, so it is moved into the Cloud place, which keeps
    // it between Languages and History.
    cloudSection_->setParent(cloudPlace_);
    cloudPlace_->layout()->addWidget(cloudSection_);
    // Needed because setParent hides a widget, and one added to a parent already on screen does
    // not appear by itself.
    cloudSection_->show();
}

// Goes from the preferences to the controls, never the other way. Each card is set by comparing
// its key with the current appearance, which also unselects the old one; for the radios it is
// enough to check the matching one.
void SettingsPage::sync() {
    for (qsizetype i = 0; i < appearanceCards_.size(); ++i)
        appearanceCards_[i]->setSelected(appearances()[i].key == services_.prefs.appearance());
    const HistoryStorage storage = services_.prefs.storage();
    for (qsizetype i = 0; i < retentions().size(); ++i)
        if (retentions()[i].key == storage && !retention_->button(static_cast<int>(i))->isChecked())
            retention_->button(static_cast<int>(i))->setChecked(true);
}
