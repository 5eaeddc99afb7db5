/*
 * The option lists fix which cards exist, and sync() alone decides how they look from Prefs and
 * the current tab. Clicking a card only writes to Prefs; its change signals lead back to sync(),
 * so a choice made here and one made elsewhere take the same path. Switching tabs writes nothing
 * to Prefs: it changes tab_, from which the hint, the visible tones and the category being edited
 * are all derived.
 */
#include "Quillet/Hub/StylePage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Base/EnumText.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/UnderlineTabs.h"
#include "Quillet/Theme/Theme.h"

namespace {

// Each tab's applications, as the front-application table sorts them on Linux.
QString hintFor(const QString& tab) {
    // Compares the untranslated tab titles; "Other" and any unknown title fall through to the last
    // line.
    if (tab == QLatin1String("Personal")) return StylePage::tr("WhatsApp, Telegram, Signal, Discord.");
    if (tab == QLatin1String("Work")) return StylePage::tr("Slack and Teams.");
    if (tab == QLatin1String("Email")) return StylePage::tr("Thunderbird, Evolution and other mail apps.");
    return StylePage::tr("Everything else, including browsers.");
}

// Each tab offers three of the four tones: personal chats leave out "excited", the other kinds "very casual".
Tone hiddenToneFor(AppCategory category) { return category == AppCategory::personal ? Tone::excited : Tone::veryCasual; }

}  // namespace

// Built on the first call, so tr() uses the translator installed by then and a later language
// change leaves these texts as they are. The order matters: sync() pairs card i with entry i.
const QList<SettingsOption<CleanupLevel>>& StylePage::levels() {
    static const QList<SettingsOption<CleanupLevel>> list{
        {CleanupLevel::none, tr("Off"), tr("Exactly what was heard, fillers and all.")},
        {CleanupLevel::light, tr("Light"), tr("Removes fillers, fixes grammar and punctuation.")},
        {CleanupLevel::medium, tr("More"), tr("Also tightens wording, keeping your meaning.")},
    };
    return list;
}

const QList<SettingsOption<Tone>>& StylePage::tones() {
    static const QList<SettingsOption<Tone>> list{
        {Tone::formal, tr("Formal"), tr("Full capitals and punctuation.")},
        {Tone::casual, tr("Casual"), tr("Normal capitals, lighter punctuation.")},
        {Tone::veryCasual, tr("Very casual"), tr("all lowercase, barely any punctuation")},
        {Tone::excited, tr("Excited"), tr("Upbeat, with exclamation marks!")},
    };
    return list;
}

// Left out of tr() because the titles double as keys: hintFor() compares them and category()
// parses them, so a translated title would end up as "other".
const QStringList& StylePage::tabs() {
    static const QStringList list{QStringLiteral("Personal"), QStringLiteral("Work"), QStringLiteral("Email"),
                                  QStringLiteral("Other")};
    return list;
}

StylePage::StylePage(Prefs& prefs, const QString& tab, QWidget* parent) : QWidget(parent), prefs_(prefs), tab_(tab) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    column->addWidget(new PageTitle(tr("Style"), tr("How much gets tidied, and how it should sound in different apps."), this));

    auto* cleanup = new QVBoxLayout;
    cleanup->setSpacing(8);
    cleanup->addWidget(new Text(tr("CLEAN-UP"), Theme::xs(), Theme::textMuted, this));
    auto* levelRow = new QHBoxLayout;
    levelRow->setSpacing(12);
    cleanup->addLayout(levelRow);
    levelCards_ = addOptionCards(levelRow, tr("Clean-up"), levels(), this, [this](CleanupLevel level) { prefs_.setCleanup(level); });
    column->addLayout(cleanup);

    auto* tone = new QVBoxLayout;
    tone->setSpacing(12);
    tone->addWidget(new Text(tr("TONE"), Theme::xs(), Theme::textMuted, this));
    tabStrip_ = new UnderlineTabs(tabs(), tab_, this);
    tabStrip_->setObjectName(QStringLiteral("tabs"));
    tabStrip_->setAccessibleName(tr("Kind of app"));
    connect(tabStrip_, &UnderlineTabs::selectionChanged, this, &StylePage::setTab);
    tone->addWidget(tabStrip_);
    // Starts empty, like the banner below; sync() at the end of the constructor fills both.
    hint_ = new Text({}, Theme::sm(), Theme::textMuted, this);
    hint_->setWrap(true);
    tone->addWidget(hint_);
    toneRow_ = new QWidget(this);
    toneRow_->setObjectName(QStringLiteral("toneRow"));
    auto* toneCards = new QHBoxLayout(toneRow_);
    toneCards->setContentsMargins(0, 0, 0, 0);
    toneCards->setSpacing(12);
    // A card is made for every tone, even one the starting tab hides, so changing tabs only
    // toggles visibility and never rebuilds the row.
    toneCards_ = addOptionCards(toneCards, tr("Tone"), tones(), toneRow_, [this](Tone tone) { chooseTone(tone); });
    tone->addWidget(toneRow_);
    banner_ = new Banner({}, this);
    banner_->setObjectName(QStringLiteral("banner"));
    tone->addWidget(banner_);
    column->addLayout(tone);
    column->addStretch(1);

    connect(&prefs_, &Prefs::cleanupChanged, this, &StylePage::sync);
    connect(&prefs_, &Prefs::stylesChanged, this, &StylePage::sync);
    sync();
}

// Serves callers as well as the strip's own signal, hence the selection is passed back to the
// strip. This relies on the strip not announcing a tab it already shows.
void StylePage::setTab(const QString& tab) {
    tab_ = tab;
    tabStrip_->setSelection(tab);
    sync();
}

QString StylePage::tabHint() const { return hintFor(tab_); }

// Keeps the order of tones(): "Personal" gives formal, casual, very casual; "Work" gives formal,
// casual, excited.
QList<Tone> StylePage::visibleTones() const {
    const Tone hidden = hiddenToneFor(category());
    QList<Tone> shown;
    for (const SettingsOption<Tone>& option : tones())
        if (option.key != hidden) shown.append(option.key);
    return shown;
}

AppCategory StylePage::category() const {
    // The constructor and setTab() accept any string, so the fallback gives an unknown tab a
    // category to read and write.
    return fromText<AppCategory>(tab_.toLower().toStdString()).value_or(AppCategory::other);
}

// Changes one entry in a copy of the styles and stores the whole set, so the other categories keep
// their tones. The cards are left to sync().
void StylePage::chooseTone(Tone tone) {
    auto styles = prefs_.styles();
    styles[category()] = tone;
    prefs_.setStyles(styles);
}

void StylePage::sync() {
    for (qsizetype i = 0; i < levelCards_.size(); ++i) levelCards_[i]->setSelected(levels()[i].key == prefs_.cleanup());

    hint_->setText(tabHint());
    const QList<Tone> shown = visibleTones();
    // If Prefs holds the tone this tab hides, such as excited for personal, the hidden card is the
    // selected one and no visible card is marked.
    const Tone current = prefs_.style(category());
    for (qsizetype i = 0; i < toneCards_.size(); ++i) {
        const Tone tone = tones()[i].key;
        toneCards_[i]->setVisible(shown.contains(tone));
        toneCards_[i]->setSelected(tone == current);
    }
    // Only the row is disabled: the stored tone and its selected card stay, and are there again
    // once clean-up is turned back on.
    const bool off = prefs_.cleanup() == CleanupLevel::none;
    // A disabled row dims its cards to 40 % and takes no clicks.
    toneRow_->setEnabled(!off);
    banner_->setMessage(off ? tr("Tone needs clean-up turned on.") : tr("Tone applies to English only."));
}
