#pragma once
// The Snippets page of the main window: short phrases the user says (triggers) and the longer saved texts
// the dictation pipeline inserts in their place (expansions), with a sheet to add or edit one. It follows
// the Dictionary page's list-and-form pattern (DictionaryListPage.h).
//
//   auto* page = new SnippetsPage(services.store, parent);
//
// A row shows the trigger in curly quotes over the expansion on one line.

#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Store/Store.h"

class AppField;
class QPlainTextEdit;

class SnippetsPage : public ListPage {
    Q_OBJECT
public:
    explicit SnippetsPage(Store& store, QWidget* parent = nullptr);

    // Opens the form on this snippet (a new one when its trigger is empty).
    void edit(const Snippet& snippet);

protected:
    std::size_t recordCount() const override;
    RecordList::Record record(std::size_t index) const override;
    void addNew() override;
    void editRecord(const std::string& id) override;
    void removeRecord(const std::string& id) override;
};

// The form in the sheet: the trigger field, the expansion editor with its character counter, and the
// buttons. Return in the editor starts a new line; elsewhere it saves.
class SnippetForm : public RecordForm {
    Q_OBJECT
public:
    static constexpr int maxTrigger = 60, maxExpansion = 4000;

    SnippetForm(Snippet snippet, Store& store, QWidget* parent = nullptr);

    const Snippet& snippet() const { return snippet_; }
    AppField* triggerField() const { return triggerField_; }
    QPlainTextEdit* expansionEditor() const { return editor_; }
    Text* counter() const { return counter_; }
    // Shown when a paste was cut to what a snippet can hold.
    Text* pasteNote() const { return pasteNote_; }

    // The first check that fails, in order, for what the fields hold; none when all pass.
    static std::optional<QString> problem(const QString& trigger, const QString& expansion);

protected:
    void save() override;
    void showError(const QString& message) override;

private:
    void syncCounter();

    Store& store_;
    Snippet snippet_;
    AppField* triggerField_;
    QPlainTextEdit* editor_;
    Text* counter_;
    Text* pasteNote_;
};
