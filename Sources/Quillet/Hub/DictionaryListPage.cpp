/*
 * Implements the shared list page and its form. A page fills its rows through recordCount() and
 * record(), then follows the store as an observer, passing single changes to the list and
 * reloading only when the store reread its data. A form's confirm button runs save(), which can
 * hand its write to store(); the sheet closes only if that write does not throw. The page is not
 * told by the form: the new row arrives through the store's observer.
 */
#include "Quillet/Hub/DictionaryListPage.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Store/Store.h"

// Leaves the list unfilled, because recordCount() and record() are pure virtual here and can't be
// called yet. A derived page calls reload() from its own constructor.
ListPage::ListPage(Store& store, StoreChange::List list, const Texts& texts, QWidget* parent)
    : QWidget(parent), store_(store), shown_(list) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    title_ = new PageTitle(texts.title, texts.subtitle, this);
    addButton_ = new AppButton(texts.addTitle, AppButtonStyle::Variant::primary, this);
    header->addWidget(title_, 0, Qt::AlignTop);
    header->addStretch(1);
    header->addWidget(addButton_, 0, Qt::AlignTop);
    column->addLayout(header);
    connect(addButton_, &QAbstractButton::clicked, this, [this] {
        // Set before addNew(), which may open the sheet at once, and openSheet() reads opener_
        // then.
        opener_ = addButton_;
        addNew();
    });
    // Ctrl+N anywhere in the window while the page shows (a sheet, being modal, keeps it from firing).
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    // Goes through the button's click, so the shortcut records the same opener as the mouse does.
    connect(shortcut, &QShortcut::activated, addButton_, &QAbstractButton::click);

    empty_ = new EmptyState(texts.emptySymbol, texts.emptyTitle, texts.emptyDetail, this);
    column->addWidget(empty_);

    list_ = new RecordList(this);
    list_->onEdit = [this](const std::string& id, QWidget* button) {
        opener_ = button;
        editRecord(id);
    };
    list_->onRemove = [this](const std::string& id, QWidget*) { removeRecord(id); };
    column->addWidget(list_);
    column->addStretch(1);

    observer_ = store_.addObserver([this](const StoreChange& change) { storeChanged(change); });
}

// The observer captures `this`, so it must be gone before the page is.
ListPage::~ListPage() { store_.removeObserver(observer_); }

QList<ListRow*> ListPage::rows() const { return list_->rows(); }

void ListPage::reload() {
    std::vector<RecordList::Record> records;
    records.reserve(recordCount());
    for (std::size_t i = 0; i < recordCount(); ++i) records.push_back(record(i));
    list_->setRecords(std::move(records));
    empty_->setVisible(recordCount() == 0);
}

void ListPage::storeChanged(const StoreChange& change) {
    if (change.list != shown_) return;
    switch (change.kind) {
        // `before` is a row's place in the old list and `after` its place in the new one. record()
        // reads the store, which must already hold the change at `after`.
        case StoreChange::Kind::added: list_->insert(change.after, record(change.after)); break;
        case StoreChange::Kind::edited: list_->replace(change.before, change.after, record(change.after)); break;
        case StoreChange::Kind::removed: list_->remove(change.before); break;
        // Returns early because reload() sets the empty state itself.
        case StoreChange::Kind::reread: reload(); return;
    }
    empty_->setVisible(recordCount() == 0);
}

void ListPage::openSheet(QDialog* form) {
    // One sheet at a time. sheet_ is a QPointer and turns null when the closed form is deleted,
    // which lets the next one open.
    if (sheet_) return;
    sheet_ = form;
    // When it closes the focus goes back to what opened it (the add button or the row's edit button).
    if (auto* sheet = qobject_cast<Sheet*>(form); sheet && opener_) sheet->setOpener(opener_);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->open();
}

RecordForm::RecordForm(bool isNew, const QString& title, int width, QWidget* parent)
    : Sheet(title, width, parent), isNew_(isNew) {
    cancel_ = addButton(tr("Cancel"), AppButtonStyle::Variant::secondary);
    confirm_ = addButton(isNew ? tr("Add") : tr("Save"), AppButtonStyle::Variant::primary);
    // Return clicks the default button (QDialog), Escape rejects.
    confirm_->setDefault(true);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    // The lambda calls the virtual save() at click time, when the derived form is fully built.
    connect(confirm_, &QAbstractButton::clicked, this, [this] { save(); });
}

// A message containing "UNIQUE" shows the caller's duplicate text, another StoreError its reason,
// and other standard exceptions their what(). After a failure the sheet stays open with the user's
// input in it.
void RecordForm::store(const std::function<void()>& save, const QString& duplicateMessage) {
    try {
        save();
    } catch (const StoreError& e) {
        // A refusal says why: "Try again" would not help with a full disk or a read-only history.
        showError(e.message().find("UNIQUE") != std::string::npos
                      ? duplicateMessage
                      : tr("Couldn't save: ") + QString::fromStdString(e.reason()));
        return;
    } catch (const std::exception& e) {
        showError(tr("Couldn't save: ") + QString::fromStdString(e.what()));
        return;
    }
    // Reached only when `save` returned without throwing.
    accept();
}
