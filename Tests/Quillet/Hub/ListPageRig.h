#pragma once
// The Dictionary and Snippets pages in a window on the offscreen platform, over a real store file in a
// scratch folder, driven by clicks and keys.

#include <memory>

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Store/Store.h"
#include "Store/Scratch.h"
#include "Support/EventLoop.h"

// Types `text` into the focused-to-be widget: key by key where QTest has keys for it, else as an input
// method commits composed text.
inline void typeInto(QWidget* w, const QString& text) {
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (ascii) {
        QTest::keyClicks(w, text);
        return;
    }
    w->setFocus();
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(w, &commit);
}

template <class Page>
class ListPageRig {
public:
    ListPageRig() : store_(std::make_unique<Store>(folder / "data.sqlite")) { build(); }

    Store& store() { return *store_; }
    Page& page() { return *page_; }
    QWidget& window() { return window_; }

    // As after a restart: the store opened afresh on the same file and a new page on it.
    void restart() {
        delete page_;
        store_ = std::make_unique<Store>(folder / "data.sqlite");
        build();
    }

    // Ctrl+N in the window. The offscreen platform gives no window the activation back when a sheet
    // closes (a window manager gives it to the sheet's parent), so the window takes it first.
    void pressCtrlN() {
        window_.activateWindow();
        (void)QTest::qWaitForWindowActive(&window_);
        QTest::keyClick(&window_, Qt::Key_N, Qt::ControlModifier);
    }

    // The open form, or null.
    template <class Form>
    Form* form() {
        return qobject_cast<Form*>(page_->sheet());
    }
    // Waits until no form is open (a closed one is deleted on the next turn of the event loop).
    bool sheetClosed() {
        return pumpUntil([&] { return page_->sheet() == nullptr; }, std::chrono::seconds(2));
    }

    QStringList rowTitles() {
        QStringList titles;
        for (ListRow* row : page_->rows()) titles << row->content().title;
        return titles;
    }

    // The row's action buttons show once the pointer is over it.
    AppButton* rowButton(int row, const QString& label) {
        ListRow* r = page_->rows().value(row);
        if (!r) return nullptr;
        QTest::mouseMove(r, r->rect().center());
        for (AppButton* b : r->findChildren<AppButton*>())
            if (b->accessibleName() == label) return b;
        return nullptr;
    }

    ScratchFolder folder;

private:
    void build() {
        page_ = new Page(*store_, &window_);
        if (!window_.layout()) new QVBoxLayout(&window_);
        window_.layout()->addWidget(page_);
        page_->show();  // a page added to a shown window would show only on the next turn of the event loop
        window_.resize(900, 700);
        window_.show();
        window_.layout()->activate();  // the page sized, so its rows are placed
        window_.activateWindow();
        (void)QTest::qWaitForWindowActive(&window_);
    }

    std::unique_ptr<Store> store_;
    QWidget window_;
    Page* page_ = nullptr;
};
