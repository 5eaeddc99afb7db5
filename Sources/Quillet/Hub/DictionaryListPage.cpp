#include "Quillet/Hub/DictionaryListPage.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Store/Store.h"

ListPage::ListPage(Store& store, const Texts& texts, QWidget* parent) : QWidget(parent), store_(store) {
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
        opener_ = addButton_;
        addNew();
    });
    // Ctrl+N anywhere in the window while the page shows (a sheet, being modal, keeps it from firing).
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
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

    observer_ = store_.addObserver([this] { reload(); });
}

ListPage::~ListPage() { store_.removeObserver(observer_); }

QList<ListRow*> ListPage::rows() const { return list_->rows(); }

void ListPage::reload() {
    // Every write is followed by a re-read of the store's lists: the list keeps the rows that stayed.
    records_.clear();
    fillRows();
    list_->setRecords(std::move(records_));
    records_.clear();
    empty_->setVisible(listEmpty());
}

void ListPage::addRow(const std::string& id, ListRow::Content content, const QString& key) {
    records_.push_back({id, std::move(content.title), std::move(content.detail), key});
}

void ListPage::openSheet(QDialog* form) {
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
    connect(confirm_, &QAbstractButton::clicked, this, [this] { save(); });
}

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
    accept();
}
