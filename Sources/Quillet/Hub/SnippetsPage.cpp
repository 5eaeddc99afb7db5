/*
 * Lists the saved snippets and edits them in a sheet. The page turns each stored snippet into a
 * row for ListPage and finds it again by id when a row is edited or removed. SnippetForm works on
 * its own copy: the fields write each edit into snippet_, and save() checks that draft before
 * handing it to the store, so closing the sheet without saving leaves the store untouched.
 */
#include "Quillet/Hub/SnippetsPage.h"

#include <QLocale>
#include <QPlainTextEdit>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/TextArea.h"
#include "Quillet/Theme/Theme.h"
#include "Base/UUID.h"
#include "Base/UnicodeText.h"

namespace {

constexpr int formWidth = 440, editorHeight = 140, editorRadius = 7;
// How much of a snippet's text its row's name reads.
constexpr int spokenExpansion = 60;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

SnippetsPage::SnippetsPage(Store& store, QWidget* parent)
    : ListPage(store, StoreChange::List::snippets,
               {tr("Snippets"), tr("Say a short phrase, get a longer piece of saved text."), tr("Add snippet"),
                QStringLiteral("text.insert"), tr("No snippets yet"),
                tr("Try \u201Cmy address\u201D for your address, or \u201Csign off\u201D for how you end emails.")},
               parent) {
    // Called here and not left to the base constructor, during which virtual calls would not yet
    // reach this class's recordCount() and record().
    reload();
}

std::size_t SnippetsPage::recordCount() const { return store_.snippets().size(); }

// The index must be below recordCount(). Line breaks in the text become spaces in the detail, so
// "1 High St\nLeeds" reads "1 High St Leeds".
RecordList::Record SnippetsPage::record(std::size_t index) const {
    const Snippet& snippet = store_.snippets()[index];
    const QString title = Kit::quoted(q(snippet.trigger));
    return {.id = snippet.id,
            .title = title,
            .detail = q(snippet.expansion).replace(QLatin1Char('\n'), QLatin1Char(' ')),
            .key = q(snippet.trigger),
            // Read out as the phrase and the start of its text, not all of up to 4,000 characters.
            .spoken = tr("%1: %2").arg(title, shortened(q(snippet.expansion), spokenExpansion))};
}

void SnippetsPage::editRecord(const std::string& id) {
    if (const Snippet* snippet = byId(store_.snippets(), id)) edit(*snippet);
}

void SnippetsPage::removeRecord(const std::string& id) {
    // Passes a copy, so the argument does not refer to an element of the list being changed. An id
    // no longer in the store does nothing.
    if (const Snippet* snippet = byId(store_.snippets(), id)) store_.remove(Snippet(*snippet));
}

void SnippetsPage::addNew() {
    // The empty trigger is what tells SnippetForm that this is a new snippet; the id is already
    // set.
    edit(Snippet{UUID::random().lowercaseString(), {}, {}});
}

void SnippetsPage::edit(const Snippet& snippet) { openSheet(new SnippetForm(snippet, store_, this)); }

// The base is initialised before snippet_, so the trigger is read before the snippet is moved
// from. The body must use snippet_, not the parameter.
SnippetForm::SnippetForm(Snippet snippet, Store& store, QWidget* parent)
    : RecordForm(snippet.trigger.empty(), snippet.trigger.empty() ? tr("Add a snippet") : tr("Edit snippet"),
                 formWidth, parent),
      store_(store),
      snippet_(std::move(snippet)) {
    triggerField_ = new AppField(tr("What you'll say, e.g. my address"), q(snippet_.trigger));
    triggerField_->setMaxCharacters(fieldHold, tr("Keep the phrase to 60 characters."));
    connect(triggerField_, &AppField::textEdited, this, [this](const QString& t) {
        snippet_.trigger = t.toStdString();
        noteEdit();
    });

    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* box = new TextArea(editorRadius, 4, Theme::sm(), block);
    box->setFixedHeight(editorHeight);
    editor_ = box->editor();
    editor_->setTabChangesFocus(true);
    editor_->setAccessibleName(tr("Text to insert"));
    editor_->setPlaceholderText(tr("The text to put in its place, e.g. your full address"));
    // Filled before textChanged is connected, so opening the form does not count as an edit, and
    // the handler cannot run before the counter and the note exist.
    editor_->setPlainText(q(snippet_.expansion));
    // A paste takes at most what the snippet can hold; typing past it shows the counter in red.
    box->setPasteLimit(maxExpansion);
    counter_ = new Text(QString(), Theme::xs(), Theme::textMuted, block);
    pasteNote_ = new Text(tr("Only the first %1 characters were pasted.").arg(QLocale().toString(maxExpansion)),
                          Theme::xs(), Theme::textMuted, block);
    pasteNote_->hide();
    auto* under = new QHBoxLayout;
    under->setSpacing(8);
    under->addWidget(pasteNote_);
    under->addStretch(1);
    under->addWidget(counter_);
    column->addWidget(box);
    column->addLayout(under);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        snippet_.expansion = editor_->toPlainText().toStdString();
        noteEdit();
        // Any later change hides the note, so it stays visible only while the cut paste is the
        // latest edit.
        pasteNote_->hide();
        syncCounter();
    });
    connect(box, &TextArea::pasteCut, pasteNote_, &QWidget::show);

    addContent(triggerField_);
    addContent(block);
    syncCounter();
    triggerField_->lineEdit()->setFocus();
}

void SnippetForm::syncCounter() {
    // Counts graphemes, so an accented letter built from two code points is one character. A count
    // equal to maxExpansion stays muted; one more turns red. The limit shown is literal text, to
    // be kept in step with maxExpansion.
    const auto count = qint64(text::graphemeCount(snippet_.expansion));
    counter_->setText(QLocale().toString(count) + QStringLiteral(" / 4,000"));
    counter_->setColor(count > maxExpansion ? Theme::danger : Theme::textMuted);
}

// Returns the first problem found, the phrase's before the text's, or nothing when both will do.
// The trimming serves the check alone: " my address " is measured as 10 characters, while snippet_
// keeps what was typed.
std::optional<QString> SnippetForm::problem(const QString& trigger, const QString& expansion) {
    const std::string t = text::trim(trigger.toStdString(), text::TrimSet::whitespace);
    if (t.empty()) return tr("Type the phrase you'll say.");
    if (text::graphemeCount(t) > maxTrigger) return tr("Keep the phrase to 60 characters.");
    const icu::UnicodeString u = text::toUtf16(t);
    bool alphanumeric = false;
    // Steps by code point, so a letter stored as a surrogate pair is read whole. "?!" finds
    // nothing and is refused; "c3" stops at the first character.
    for (int32_t i = 0; i < u.length() && !alphanumeric; i = u.moveIndex32(i, 1))
        alphanumeric = text::isAlphanumeric(u.char32At(i));
    if (!alphanumeric) return tr("Use at least one letter or number.");
    // The text goes as typed: only an empty one is refused, one of only spaces or line breaks is fine.
    if (expansion.isEmpty()) return tr("Add the text to insert.");
    if (text::graphemeCount(expansion.toStdString()) > maxExpansion) return tr("The text is over 4,000 characters.");
    return std::nullopt;
}

void SnippetForm::save() {
    if (const auto message = problem(q(snippet_.trigger), q(snippet_.expansion))) {
        showError(*message);
        return;
    }
    store([this] { store_.save(snippet_); }, tr("You already have a snippet for that phrase."));
}

void SnippetForm::showError(const QString& message) {
    // Problems with the text are shown at the phrase field too. fit() follows so that it runs with
    // the message in place.
    triggerField_->setError(message);
    fit();
}
