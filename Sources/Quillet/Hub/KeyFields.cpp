/*
 * Takes the user's Groq and Anthropic keys in two masked fields and moves them to the keyring
 * through background work. The constructor builds the rows, then read() asks what is stored;
 * save() sends what was typed and reads the stored state back. Both answers end in answered(),
 * which updates saved_, refreshes the view and emits the signals. busy_ lets one keyring job run
 * at a time, and sync() redraws marks, errors and the button from the current state, so it follows
 * every change to that state.
 */
#include "Quillet/Hub/KeyFields.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>
#include <utility>

#include "Base/UnicodeText.h"
#include "Quillet/Background/Background.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// The providers' consoles, where a user makes a key.
constexpr const char* kGroqKeys = "https://console.groq.com/keys";
constexpr const char* kAnthropicKeys = "https://console.anthropic.com/settings/keys";

// A text link in accent, underlined while hovered.
class LinkButton : public KitButton {
public:
    LinkButton(const QString& text, QWidget* parent) : KitButton(parent) {
        setText(text);
        setFont(Theme::xs());
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // Measured without the underline, which adds no width, so hovering never changes the size.
        // Text 60 wide gives a hint of 64.
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 4, fm.height() + 2};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The underline goes on a copy: changing the widget's own font while painting would ask
        // for another repaint.
        QFont f = font();
        f.setUnderline(hovered());
        p.setFont(f);
        p.setPen(Theme::accent(this));
        p.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) Kit::focusRing(p, this, rect(), 3);
    }
};

}  // namespace

KeyFields::KeyFields(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    groq_ = makeRow(tr("Groq, for speech to text"), QStringLiteral("Groq"), QString::fromLatin1(kGroqKeys));
    anthropic_ = makeRow(tr("Anthropic, for clean-up"), QStringLiteral("Anthropic"), QString::fromLatin1(kAnthropicKeys));
    // The box makeRow() built is reached as its field's parent, so a Row needs no pointer to it.
    column->addWidget(groq_.field->parentWidget());
    column->addWidget(anthropic_.field->parentWidget());

    auto* actions = new QHBoxLayout;
    save_ = new AppButton(tr("Save keys"), AppButtonStyle::Variant::secondary, this);
    actions->addWidget(save_, 0, Qt::AlignVCenter);
    actions->addWidget(new Text(tr("Stored in your system keyring."), Theme::xs(), Theme::textMuted, this), 0,
                       Qt::AlignVCenter);
    actions->addStretch(1);
    column->addLayout(actions);

    connect(save_, &QPushButton::clicked, this, &KeyFields::save);
    for (AppField* field : {groq_.field, anthropic_.field})
        connect(field, &AppField::textEdited, this, &KeyFields::sync);
    // Last, because read() calls sync() at once, and that uses both rows and save_.
    read();
}

KeyFields::Row KeyFields::makeRow(const QString& title, const QString& provider, const QString& url) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    line->addWidget(new Text(title, Theme::sm(), Theme::text, box), 0, Qt::AlignVCenter);
    // The icon and the word share one widget, so sync() shows or hides them together. It starts
    // hidden, as nothing is known to be stored yet.
    auto* mark = new QWidget(box);
    auto* markLine = new QHBoxLayout(mark);
    markLine->setContentsMargins(0, 0, 0, 0);
    markLine->setSpacing(3);
    markLine->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 12, Theme::success, mark));
    markLine->addWidget(new Text(tr("Saved"), Theme::xs(), Theme::success, mark));
    mark->setVisible(false);
    line->addWidget(mark, 0, Qt::AlignVCenter);
    line->addStretch(1);
    auto* link = new LinkButton(tr("Get a key"), box);
    // The two links read alike: a screen reader, which may reach one away from its row, hears whose key.
    link->setAccessibleName(tr("Get a key from %1").arg(provider));
    connect(link, &QAbstractButton::clicked, this, [this, url] {
        if (services_.openUrl) services_.openUrl(QUrl(url));
    });
    line->addWidget(link, 0, Qt::AlignVCenter);
    column->addLayout(line);

    auto* field = new AppField(tr("Paste your key"), {}, box);
    QLineEdit* edit = field->lineEdit();
    // Masked, and Password mode also keeps it out of copy, cut, drags and assistive technologies' value.
    edit->setEchoMode(QLineEdit::Password);
    edit->setAccessibleName(title);
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    // A longer paste is refused whole for its length, never cut to what fits (and a megabyte costs no
    // more than a key).
    field->setMaxCharacters(maxKeyLength, tooLong());
    column->addWidget(field);
    return {field, mark};
}

// Until the answer comes, busy_ keeps "Save keys" disabled, though the fields can already be typed
// in.
void KeyFields::read() {
    busy_ = true;
    sync();
    // The work gets its own copy of keychainGet and touches no widget, since it runs off the main
    // thread. With no such function set, both keys count as not stored.
    background::run(
        this,
        [get = services_.keychainGet] {
            return Held{.groq = get && get("groq").has_value(), .anthropic = get && get("anthropic").has_value()};
        },
        [this](background::Result<Held> result) { answered(std::move(result)); });
}

// Judges the trimmed text, so the line break that often comes along at the end of a copied key
// does no harm: "abc\n" passes, "abc\ndef" is refused. Empty text or spaces alone are no problem
// here; save() decides what to do with them.
std::optional<QString> KeyFields::keyProblem(const QString& typed) {
    const QString key = typed.trimmed();
    for (QChar c : key)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return tr("A key is one line, and this has a line break in it. Paste the key alone.");
    // Counted as the field counts what it takes.
    if (key.size() > maxKeyLength && text::graphemeCount(key.toStdString()) > std::size_t(maxKeyLength)) return tooLong();
    return std::nullopt;
}

QString KeyFields::tooLong() {
    return tr("That's longer than a key can be (at most %1 characters). Paste the key alone.").arg(maxKeyLength);
}

// Sends the text untrimmed, and only a truly empty field counts as not typed. Three spaces in
// Groq's field therefore reach keychainSet as three spaces, while an empty Anthropic field leaves
// that key alone.
void KeyFields::save() {
    if (busy_) return;
    const QString groq = groq_.field->text();
    const QString anthropic = anthropic_.field->text();
    if (groq.isEmpty() && anthropic.isEmpty()) return;
    if (keyProblem(groq) || keyProblem(anthropic)) return;  // each field says why already
    // What was typed stays in the fields until the keyring has taken it; they take no edits meanwhile. The
    // button disables; a focus it held stays in the form rather than passing on to whatever comes first.
    if (save_->hasFocus()) groq_.field->lineEdit()->setFocus(Qt::OtherFocusReason);
    // Read-only rather than disabled, so a field can hold the focus while the keyring works. The
    // last refusal is dropped here, so any problem found after this save belongs to this save.
    for (Row* row : {&groq_, &anthropic_}) {
        row->field->lineEdit()->setReadOnly(true);
        row->problem.reset();
    }
    // Both flags go up before sync(), which disables the button by busy_. saving_ tells answered()
    // that this answer ends a save and not the first read.
    busy_ = true;
    saving_ = true;
    sync();
    background::run(
        this,
        [get = services_.keychainGet, set = services_.keychainSet, groq = groq.toStdString(),
         anthropic = anthropic.toStdString()] {
            // A key not typed keeps an empty answer, which is different from a refused one. What
            // is held is read back after both writes instead of being inferred from them, so it is
            // right when one key is stored and the other refused.
            Saved saved;
            if (!groq.empty()) saved.groq = set ? set("groq", groq) : Keychain::Answer(false);
            if (!anthropic.empty()) saved.anthropic = set ? set("anthropic", anthropic) : Keychain::Answer(false);
            saved.held = {.groq = get && get("groq").has_value(), .anthropic = get && get("anthropic").has_value()};
            return saved;
        },
        [this](background::Result<Saved> result) { saveAnswered(std::move(result)); });
}

// Before the first answer saved_ is false for both, so this gives Groq's field even if both keys
// are stored.
AppField* KeyFields::missingField() const {
    if (!saved_.groq) return groq_.field;
    if (!saved_.anthropic) return anthropic_.field;
    return nullptr;
}

// A failed read leaves saved_ as it was. busy_ falls before sync() so the button can come back,
// and the signals go last so that listeners find the new state. keysSaved means a save was
// answered, even if a key was refused.
void KeyFields::answered(background::Result<Held> result) {
    busy_ = false;
    if (!result.failed()) saved_ = result.get();
    sync();
    emit savedChanged();
    if (std::exchange(saving_, false)) emit keysSaved();
}

void KeyFields::saveAnswered(background::Result<Saved> result) {
    std::optional<Keychain::Answer> groq, anthropic;
    // Stays the last known state if the work failed.
    Held held = saved_;
    if (!result.failed()) {
        Saved saved = result.get();
        groq = saved.groq;
        anthropic = saved.anthropic;
        held = saved.held;
    } else {
        // The work threw: nothing is known to be stored.
        if (!groq_.field->text().isEmpty()) groq = Keychain::Answer(false);
        // The fields were read-only while the work ran, so their text still tells which keys were
        // sent.
        if (!anthropic_.field->text().isEmpty()) anthropic = Keychain::Answer(false);
    }
    const auto settle = [](Row& row, const std::optional<Keychain::Answer>& answer) {
        // Before the early return, so that a field with nothing to save is unlocked too.
        row.field->lineEdit()->setReadOnly(false);
        if (!answer) return;
        if (answer->stored()) {
            // Only a stored key leaves its field; a refused one stays for another try.
            row.field->setText({});
            return;
        }
        row.problem = tr("Couldn't save this key: ") + QString::fromStdString(Keychain::reason(*answer->problem));
    };
    settle(groq_, groq);
    settle(anthropic_, anthropic);
    // Both refused for one reason: one sentence, under the first.
    if (groq_.problem && groq_.problem == anthropic_.problem) {
        // groq has a value here: save() cleared the problem, and only an unstored answer sets it
        // again.
        groq_.problem = tr("Couldn't save the keys: ") + QString::fromStdString(Keychain::reason(*groq->problem));
        // Empty but present, so sync() still passes an error to the second field, one without
        // words.
        anthropic_.problem = QString();
    }
    answered(background::Result<Held>(held));
}

// Changes only what is shown, so it can be called as often as needed: on each edit, when a job
// starts and when it ends.
void KeyFields::sync() {
    const auto place = [](Row& row, bool saved) {
        row.savedMark->setVisible(saved);
        row.field->lineEdit()->setPlaceholderText(saved ? tr("Paste a new key to replace it") : tr("Paste your key"));
    };
    place(groq_, saved_.groq);
    place(anthropic_, saved_.anthropic);
    // What the typed text cannot be comes first; what the keyring said stays until the next save.
    bool refused = false;
    // Both rows are checked even after one is refused, as each shows its own error. One refused
    // text blocks saving both.
    for (Row* row : {&groq_, &anthropic_}) {
        const std::optional<QString> problem = keyProblem(row->field->text());
        refused = refused || problem;
        row->field->setError(problem ? problem : row->problem);
    }
    // The keyring's refusal is not counted, so the same key can be sent again. With a good key in
    // one field, the other empty and no job out, the button is enabled.
    save_->setEnabled(!busy_ && !refused && !(groq_.field->text().isEmpty() && anthropic_.field->text().isEmpty()));
}
