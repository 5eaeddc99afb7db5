#include "Quillet/Hub/DictionaryPage.h"

#include <QLineEdit>

#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Base/UUID.h"
#include "Base/UnicodeText.h"

namespace {

constexpr int formWidth = 400, maxCharacters = 60;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Spaces and tabs trimmed from both ends, as the store trims what it writes.
std::string trimmed(const QString& s) { return text::trim(s.toStdString(), text::TrimSet::whitespace); }

}  // namespace

DictionaryPage::DictionaryPage(Store& store, QWidget* parent)
    : ListPage(store, StoreChange::List::words,
               {tr("Dictionary"), tr("Names and terms to spell your way, and fixes for words that keep coming out wrong."),
                tr("Add word"), QStringLiteral("character.book.closed"), tr("No words yet"),
                tr("Add a name or a bit of jargon and it will be spelled right next time.")},
               parent) {
    reload();
}

// Read in the word's direction: a right-to-left word stands at the right, its arrow pointing left to the
// fix. The fix keeps its direction to itself, so a word with no letters (a number) still reads first.
QString DictionaryPage::rowTitle(const DictEntry& entry) {
    const QString word = q(entry.word);
    if (!entry.replacement) return word;
    const QString arrow = word.isRightToLeft() ? QStringLiteral("  \u2190  ") : QStringLiteral("  \u2192  ");
    return word + arrow + Kit::isolated(q(*entry.replacement));
}

std::size_t DictionaryPage::recordCount() const { return store_.words().size(); }

RecordList::Record DictionaryPage::record(std::size_t index) const {
    const DictEntry& entry = store_.words()[index];
    return {.id = entry.id,
            .title = rowTitle(entry),
            .detail = entry.replacement ? std::optional(tr("Replaces what was heard")) : std::nullopt,
            .key = q(entry.word)};
}

void DictionaryPage::editRecord(const std::string& id) {
    if (const DictEntry* entry = byId(store_.words(), id)) edit(*entry);
}

void DictionaryPage::removeRecord(const std::string& id) {
    if (const DictEntry* entry = byId(store_.words(), id)) store_.remove(DictEntry(*entry));
}

void DictionaryPage::addNew() {
    edit(DictEntry{UUID::random().lowercaseString(), {}, std::nullopt});
}

void DictionaryPage::edit(const DictEntry& entry) { openSheet(new WordForm(entry, store_, this)); }

WordForm::WordForm(DictEntry entry, Store& store, QWidget* parent)
    : RecordForm(entry.word.empty(), entry.word.empty() ? tr("Add a word") : tr("Edit word"), formWidth, parent),
      store_(store),
      entry_(std::move(entry)),
      fixing_(entry_.replacement.has_value()),
      replacement_(q(entry_.replacement.value_or(""))) {
    fixSwitch_ = new Switch(tr("This fixes a word that comes out wrong"), fixing_);
    wordField_ = new AppField(QString(), q(entry_.word));
    replacementField_ = new AppField(tr("What it should be"), replacement_);
    for (AppField* field : {wordField_, replacementField_})
        field->setMaxCharacters(fieldHold, tr("Keep it to %1 characters.").arg(maxCharacters));
    addContent(fixSwitch_);
    addContent(wordField_);
    addContent(replacementField_);
    connect(fixSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        // Turning the switch off hides the second field but keeps what it holds.
        fixing_ = on;
        noteEdit();
        sync();
    });
    connect(wordField_, &AppField::textEdited, this, [this](const QString& t) {
        entry_.word = t.toStdString();
        noteEdit();
    });
    connect(replacementField_, &AppField::textEdited, this, [this](const QString& t) {
        replacement_ = t;
        noteEdit();
    });
    sync();
    wordField_->lineEdit()->setFocus();
}

void WordForm::sync() {
    wordField_->lineEdit()->setPlaceholderText(fixing_ ? tr("What gets written (the mistake)") : tr("Word or name"));
    wordField_->lineEdit()->setAccessibleName(wordField_->lineEdit()->placeholderText());
    replacementField_->setVisible(fixing_);
    fit();
}

std::optional<QString> WordForm::problem(const QString& word, const QString& replacement, bool fixing) {
    const std::string w = trimmed(word), r = trimmed(replacement);
    if (w.empty()) return tr("Type a word first.");
    // The hidden replacement counts too: it is what the field still holds.
    if (text::graphemeCount(w) > maxCharacters || text::graphemeCount(r) > maxCharacters)
        return tr("Keep it to %1 characters.").arg(maxCharacters);
    if (fixing && r.empty()) return tr("Say what it should be.");
    return std::nullopt;
}

void WordForm::save() {
    if (const auto message = problem(q(entry_.word), replacement_, fixing_)) {
        showError(*message);
        return;
    }
    // The word goes as typed (the store trims it); the replacement trimmed, and only for a fix.
    DictEntry entry = entry_;
    entry.replacement = fixing_ ? std::optional(trimmed(replacement_)) : std::nullopt;
    store([&] { store_.save(entry); }, tr("That's already in your dictionary."));
}

void WordForm::showError(const QString& message) {
    wordField_->setError(message);
    fit();
}
