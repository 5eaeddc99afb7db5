#pragma once
// The Dictionary page of the main window: the user's personal dictionary, with a sheet to add or edit an
// entry. An entry is a word or name to spell the user's way, or a fix: a word that keeps coming out wrong
// and what it should be. The dictation pipeline uses the entries; this page only edits them.
//
//   auto* page = new DictionaryPage(services.store, parent);
//
// Rows follow the store's order (alphabetical, ignoring case). A fix reads "orrie  →  Orrin" over
// "Replaces what was heard".

#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Store/Store.h"

class AppField;
class Switch;

class DictionaryPage : public ListPage {
    Q_OBJECT
public:
    explicit DictionaryPage(Store& store, QWidget* parent = nullptr);

    // The row title of an entry.
    static QString rowTitle(const DictEntry& entry);

    // Opens the form on this entry (a new one when its word is empty).
    void edit(const DictEntry& entry);

protected:
    std::size_t recordCount() const override;
    RecordList::Record record(std::size_t index) const override;
    void addNew() override;
    void editRecord(const std::string& id) override;
    void removeRecord(const std::string& id) override;
};

// The form in the sheet. It starts from the entry it is given; nothing is stored until Add or Save passes
// its checks.
class WordForm : public RecordForm {
    Q_OBJECT
public:
    WordForm(DictEntry entry, Store& store, QWidget* parent = nullptr);

    const DictEntry& entry() const { return entry_; }
    Switch* fixSwitch() const { return fixSwitch_; }
    AppField* wordField() const { return wordField_; }
    AppField* replacementField() const { return replacementField_; }

    // The first check that fails, in order, for what the fields hold; none when all pass.
    static std::optional<QString> problem(const QString& word, const QString& replacement, bool fixing);

protected:
    void save() override;
    void showError(const QString& message) override;

private:
    void sync();

    Store& store_;
    DictEntry entry_;
    bool fixing_;
    QString replacement_;
    Switch* fixSwitch_;
    AppField* wordField_;
    AppField* replacementField_;
};
