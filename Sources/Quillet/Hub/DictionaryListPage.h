#pragma once
// The list-and-form pattern the Dictionary page sets and the Snippets page follows:
// - a page: a header with the title and an add button on Ctrl+N, an empty state while the store's list is
//   empty, and one card row per record with edit (pencil) and delete (trash) buttons shown on hover;
//   deleting is immediate;
// - a form in a sheet of the main window (Sheet.h): a title, the fields, then Cancel (Escape) and Add or
//   Save (Return).
//   Its checks run in a fixed order and the first that fails shows its message under the first field;
//   a record the store refuses as a duplicate (its error mentions "UNIQUE") gets the form's duplicate
//   message, any other failure "Couldn't save. Try again."; the sheet closes only once the record is stored.
//
//   class WordsPage : public ListPage { ... recordCount() and record(index) over the store's list ... };
//   (and editRecord, removeRecord for a row's buttons)
//
// Records are stored by id (a new id inserts, a known one updates). The store tells which record a write
// added, edited or removed and where, and the page hands just that record to its list (RecordList.h), so a
// change costs the same in a long list as in a short one; a list the store read again whole goes to the
// list whole, which keeps the rows of the records that stayed.

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>

#include "Quillet/Hub/RecordList.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Primitives/Sheet.h"
#include "Quillet/Store/Store.h"


class AppButton;
class EmptyState;
class PageTitle;
class QVBoxLayout;
class Text;

class ListPage : public QWidget {
    Q_OBJECT
public:
    ~ListPage() override;

    AppButton* addButton() const { return addButton_; }
    EmptyState* emptyState() const { return empty_; }
    PageTitle* pageTitle() const { return title_; }
    // The rows made now (those near the view), in list order.
    QList<ListRow*> rows() const;
    RecordList* list() const { return list_; }
    // The open form, or null.
    QDialog* sheet() const { return sheet_; }

protected:
    struct Texts {
        QString title, subtitle, addTitle;
        QString emptySymbol, emptyTitle, emptyDetail;
    };
    // `list`: which of the store's lists the page shows.
    ListPage(Store& store, StoreChange::List list, const Texts& texts, QWidget* parent);

    // How many records the store's list holds, and the row of the one at `index` (its buttons are labelled
    // "Edit <key>" and "Delete <key>").
    virtual std::size_t recordCount() const = 0;
    virtual RecordList::Record record(std::size_t index) const = 0;
    // Opens the form on a new record.
    virtual void addNew() = 0;

    // What the row's buttons do, for the record of that id in the store's list.
    virtual void editRecord(const std::string& id) = 0;
    virtual void removeRecord(const std::string& id) = 0;
    // Shows `form` as the page's sheet; it is deleted once it closes.
    void openSheet(QDialog* form);
    // The record of `id` in one of the store's lists, or null.
    template <class Record>
    static const Record* byId(const std::vector<Record>& records, const std::string& id) {
        const auto at = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
        return at == records.end() ? nullptr : &*at;
    }
    // Rebuilds the rows and the empty state from the store's whole list.
    void reload();

    Store& store_;

private:
    void storeChanged(const StoreChange& change);

    StoreChange::List shown_;
    AppButton* addButton_;
    PageTitle* title_;
    EmptyState* empty_;
    RecordList* list_;
    QPointer<QDialog> sheet_;
    QPointer<QWidget> opener_;  // the button that asked for the next sheet
    int observer_ = 0;
};

class RecordForm : public Sheet {
    Q_OBJECT
public:
    bool isNew() const { return isNew_; }
    // The user typed or changed something in the form since it opened.
    bool edited() const { return edited_; }
    AppButton* confirmButton() const { return confirm_; }
    AppButton* cancelButton() const { return cancel_; }

protected:
    // What a form's one-line field takes at most: far past what a record may hold, so the form's own check
    // names what is too long, while a flood (a megabyte pasted by mistake) is refused whole at the field.
    static constexpr int fieldHold = 1000;

    // `width` is the sheet's whole width; the content is inset 24 on every side.
    RecordForm(bool isNew, const QString& title, int width, QWidget* parent);

    // The forms call it for each edit the user makes.
    void noteEdit() { edited_ = true; }
    // Runs `save` (which writes to the store) and closes the sheet, or shows why it could not.
    void store(const std::function<void()>& save, const QString& duplicateMessage);

    // The form's checks and its store write, run by Add/Save and Return.
    virtual void save() = 0;
    // Shows a message under the first field.
    virtual void showError(const QString& message) = 0;

private:
    bool isNew_;
    bool edited_ = false;
    AppButton* cancel_;
    AppButton* confirm_;
};
