/*
 * Builds one still page of the interface kit and renders it twice, once in each appearance. The
 * constructor puts a narrow sidebar beside a sheet and fills the sheet section by section through
 * two small layout helpers. Edits in the fields, the tab strip and the switch are stored back into
 * the gallery's members, which the header's getters expose. Colours are looked up while painting,
 * so a page built before its appearance is set still comes out in the right one.
 */
#include "Quillet/Gallery/Gallery.h"

#include <QDir>
#include <QHBoxLayout>
#include <cstdio>
#include <QPainter>
#include <QVBoxLayout>

#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Primitives/Radio.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/SidebarItem.h"
#include "Quillet/Primitives/StatTile.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/Toast.h"
#include "Quillet/Primitives/UnderlineTabs.h"
#include "Quillet/Theme/Theme.h"

namespace {

using Variant = AppButtonStyle::Variant;

// The mock navigation column at the left edge. It has no signals or slots of its own, so it needs
// no Q_OBJECT, which would call for moc on this source file.
class Sidebar : public QWidget {
public:
    explicit Sidebar(QWidget* parent) : QWidget(parent) {
        setFixedWidth(200);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(8, 8, 8, 8);
        column->setSpacing(2);
        column->addWidget(new SidebarItem("house", "Home", true, this));
        column->addWidget(new SidebarItem("character.book.closed", "Dictionary", false, this));
        column->addWidget(new SidebarItem("text.insert", "Snippets", false, this));
        column->addWidget(new SidebarItem("textformat", "Style", false, this));
        column->addSpacing(24);
        column->addWidget(new SidebarItem("gearshape", "Settings", false, this));
        // The stretch takes the height left over, so the items stay packed at the top instead of
        // spreading down the column.
        column->addStretch(1);
    }

protected:
    // The colour is asked for on each paint because renderToImage sets the window's appearance
    // only after the constructor has run. The temporary painter ends with the statement, before
    // the event handler returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::surface(this)); }
};

// A titled section: the title upper-cased in the muted caption font, then the items.
QVBoxLayout* section(QVBoxLayout* sheet, QWidget* owner, const QString& title) {
    // The column is created without a parent and becomes the sheet's when it is added. The title
    // label belongs to `owner`, as a layout cannot be a widget's parent.
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    column->addWidget(new Text(title.toUpper(), Theme::xs(), Theme::textMuted, owner));
    sheet->addLayout(column);
    return column;
}

// Adds a horizontal row to `into`, which takes it over, and returns it for filling. Wrapped around
// section(), as in row(8, section(...)), it makes a section that holds a single row.
QHBoxLayout* row(int spacing, QVBoxLayout* into) {
    auto* r = new QHBoxLayout;
    r->setSpacing(spacing);
    into->addLayout(r);
    return r;
}

}  // namespace

const std::vector<double>& Gallery::wave() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. There are 18 levels between 0.15 and 1.0.
    static const std::vector<double> values = {0.2, 0.5, 0.9, 0.6, 0.3,  0.7, 1.0,  0.5,  0.25,
                                               0.6, 0.85, 0.4, 0.2, 0.55, 0.8, 0.35, 0.15, 0.45};
    return values;
}

Gallery::Gallery(QWidget* parent) : QWidget(parent) {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(new Sidebar(this));

    auto* sheetWidget = new QWidget(this);
    // Leaves at most 900 for the content: 948 less a margin of 24 on each side.
    sheetWidget->setMaximumWidth(948);
    auto* sheet = new QVBoxLayout(sheetWidget);
    sheet->setContentsMargins(24, 24, 24, 24);
    sheet->setSpacing(24);
    // The stretch hands the sheet the width the sidebar leaves; the alignment keeps it in the top
    // left corner of that space when the window is larger than it needs.
    root->addWidget(sheetWidget, 1, Qt::AlignTop | Qt::AlignLeft);

    // Type
    QVBoxLayout* type = section(sheet, this, "Type");
    type->addWidget(new Text("Good afternoon", Theme::xl(), Theme::text, this));
    type->addWidget(new Text("Section heading", Theme::lg(), Theme::text, this));
    type->addWidget(new Text("Base 15. Body copy for onboarding and notes.", Theme::base(), Theme::text, this));
    type->addWidget(new Text("Small 13. The default for lists and controls.", Theme::sm(), Theme::text, this));
    type->addWidget(new Text("XS 11 · MUTED LABELS AND TIMESTAMPS", Theme::xs(), Theme::textMuted, this));

    // Buttons
    QHBoxLayout* buttons = row(8, section(sheet, this, "Buttons"));
    buttons->addWidget(new AppButton("Add word", Variant::primary, this));
    buttons->addWidget(new AppButton("Cancel", Variant::secondary, this));
    buttons->addWidget(new AppButton("Skip", Variant::ghost, this));
    buttons->addWidget(new AppButton("Delete", Variant::danger, this));
    auto* disabled = new AppButton("Disabled", Variant::primary, this);
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addWidget(new AppButton("Retry", {.variant = Variant::secondary, .small = true}, this));
    buttons->addWidget(new IconButton("doc.on.doc", "Copy", this));
    buttons->addWidget(new IconButton("trash", "Delete", this));
    buttons->addStretch(1);

    // Fields, toggle, choices, shortcut
    QVBoxLayout* fieldsSection = section(sheet, this, "Fields, toggle, choices, shortcut");
    QHBoxLayout* fieldRow = row(12, fieldsSection);
    // The order matters, since the code below and setText reach the fields by index: 0 and 2 both
    // show text_, while 1 shows empty_.
    fields_ << new AppField("Word", text_, this) << new AppField("Trigger phrase", empty_, this)
            << new AppField("Word", text_, this);
    // Shows the error state by hand; no check for duplicates runs here.
    fields_[2]->setError(QStringLiteral("Already in your dictionary"));
    fields_[0]->setObjectName(QStringLiteral("word"));
    fields_[1]->setObjectName(QStringLiteral("trigger"));
    fields_[2]->setObjectName(QStringLiteral("duplicate"));
    // Aligned by their upper edges, the fields stay level whatever height each one takes.
    for (AppField* field : fields_) fieldRow->addWidget(field, 1, Qt::AlignTop);
    // An edit in the first or the third field goes through setText, which writes it to both. The
    // second field only stores its own text.
    connect(fields_[0], &AppField::textEdited, this, &Gallery::setText);
    connect(fields_[2], &AppField::textEdited, this, &Gallery::setText);
    connect(fields_[1], &AppField::textEdited, this, [this](const QString& t) { empty_ = t; });
    QHBoxLayout* controls = row(24, fieldsSection);
    auto* toggle = new Switch("Launch at login", on_, this);
    toggle->setObjectName(QStringLiteral("launchAtLogin"));
    connect(toggle, &QAbstractButton::toggled, this, [this](bool value) { on_ = value; });
    controls->addWidget(toggle);
    controls->addWidget(new KeyCaps({"Right Ctrl"}, false, this));
    controls->addWidget(new KeyCaps({"Ctrl", "Alt", "Space"}, false, this));
    controls->addWidget(new KeyCaps({}, true, this));
    controls->addStretch(1);
    QHBoxLayout* choices = row(24, fieldsSection);
    auto* kept = new Radio("Keep it", this);
    kept->setChecked(true);
    choices->addWidget(kept);
    choices->addWidget(new Radio("Delete after 24 hours", this));
    choices->addStretch(1);

    // Tabs and cards
    QVBoxLayout* tabsSection = section(sheet, this, "Tabs and cards");
    // The selection is kept as the label itself, not an index: tab_ starts as "Work", the second
    // label here, and each change stores the new label.
    auto* tabs = new UnderlineTabs({"Personal", "Work", "Email", "Other"}, tab_, this);
    tabs->setObjectName(QStringLiteral("tabs"));
    connect(tabs, &UnderlineTabs::selectionChanged, this, [this](const QString& t) { tab_ = t; });
    tabsSection->addWidget(tabs);
    QHBoxLayout* cards = row(12, tabsSection);
    // Equal stretch factors make the three cards share the row's width evenly.
    cards->addWidget(new SelectCard("Formal", "Full capitals and punctuation.", false, this), 1);
    cards->addWidget(new SelectCard("Casual", "Capitals kept, lighter punctuation.", true, this), 1);
    cards->addWidget(new SelectCard("Excited", "More exclamation marks!", false, this), 1);

    // Rows
    QVBoxLayout* rows = section(sheet, this, "Rows");
    // Designated initializers must follow the order in which the struct declares its fields; those
    // left out keep their defaults.
    auto* first = new ListRow({.title = "Can we move the review to Thursday at three?",
                               .detail = QStringLiteral("Slack · 9 words"),
                               .leading = QStringLiteral("2:14 pm")},
                              this);
    first->addAction(new IconButton("doc.on.doc", "Copy"));
    // showActions is set because no pointer hovers over a rendered picture, so the actions have to
    // be asked for.
    auto* second = new ListRow({.title = "Hovered row shows its actions on the right.",
                                .detail = QStringLiteral("Mail · 8 words"),
                                .leading = QStringLiteral("1:02 pm"),
                                .showActions = true},
                               this);
    second->addAction(new IconButton("doc.on.doc", "Copy"));
    second->addAction(new IconButton("arrow.uturn.backward", "Use original wording"));
    auto* third = new ListRow(
        {.title = "Couldn't transcribe. Audio is saved.", .leading = QStringLiteral("11:40 am"), .failed = true, .showActions = true},
        this);
    third->addAction(new AppButton("Retry", {.variant = Variant::secondary, .small = true}));
    for (ListRow* r : {first, second, third}) rows->addWidget(r);

    // Stats, banner, notices
    QVBoxLayout* stats = section(sheet, this, "Stats, banner, notices");
    QHBoxLayout* tiles = row(12, stats);
    tiles->addWidget(new StatTile("12,480", "WORDS DICTATED", this));
    tiles->addWidget(new StatTile("142", "WORDS PER MINUTE", this));
    tiles->addWidget(new StatTile("6", "DAY STREAK", this));
    stats->addWidget(new Banner("Tone settings apply to English dictation only.", this));
    QHBoxLayout* toasts = row(12, stats);
    toasts->setContentsMargins(0, 0, 0, 16);
    toasts->addWidget(new Toast(Toast::Kind::info, "Hold the key while you speak.", std::nullopt, this));
    toasts->addWidget(new Toast(Toast::Kind::error, "Couldn't paste. It's on your clipboard.", std::nullopt, this));
    toasts->addWidget(new Toast(Toast::Kind::success, "Added to dictionary", std::nullopt, this));
    toasts->addStretch(1);

    // Dictation bar
    QHBoxLayout* pills = row(16, section(sheet, this, "Dictation bar"));
    using Phase = DictationPill::Phase;
    // Vertical centring puts the pills on one middle line even if the phases differ in height. The
    // sample levels go only to the two recording phases; the others get an empty list.
    pills->addWidget(new DictationPill(Phase::idle(), {}, this), 0, Qt::AlignVCenter);
    pills->addWidget(new DictationPill(Phase::recording(), wave(), this), 0, Qt::AlignVCenter);
    pills->addWidget(new DictationPill(Phase::handsFree(), wave(), this), 0, Qt::AlignVCenter);
    pills->addWidget(new DictationPill(Phase::processing(), {}, this), 0, Qt::AlignVCenter);
    pills->addWidget(new DictationPill(Phase::error("No microphone"), {}, this), 0, Qt::AlignVCenter);
    pills->addStretch(1);
}

// Keeps text_ and the two fields that show it in step. Both fields are written whichever of them
// was edited.
void Gallery::setText(const QString& text) {
    text_ = text;
    fields_[0]->setText(text);
    fields_[2]->setText(text);
}

void Gallery::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::bg(this)); }

// Stops at the first failure, so when the dark picture cannot be written the light one is already
// in the folder.
int renderGallery(const QString& folder) {
    const QDir dir(folder);
    // mkpath(".") creates the folder itself with any missing parents, and also succeeds when it is
    // already there.
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "Cannot create the folder %s.\n", qPrintable(folder));
        return 1;
    }
    for (const bool dark : {false, true}) {
        // Built inside the loop so the second picture starts from the default state, not from a
        // widget already shown and resized for the first.
        Gallery gallery;
        const QString path = dir.filePath(dark ? QStringLiteral("gallery-dark.png") : QStringLiteral("gallery-light.png"));
        // QSize() counts as empty, so the picture gets the gallery's fitting size.
        if (!renderListed(gallery, path, QSize(), dark)) {
            std::fprintf(stderr, "Cannot write %s.\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
