#include "Quillet/Hub/HubWindow.h"

#include <QCloseEvent>
#include <QMoveEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Primitives/Sheet.h"

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// What the window manager's frame adds around a top-level window (none before it is framed).
QMargins frameOf(const QWidget* w) {
    const QRect in = w->geometry(), out = w->frameGeometry();
    return {in.left() - out.left(), in.top() - out.top(), out.right() - in.right(), out.bottom() - in.bottom()};
}

}  // namespace

HubWindow::HubWindow(HubServices& services, HubState& state, HubView::OnboardingFactory makeOnboarding,
                     QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setWindowTitle(title());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new HubView(services, state, std::move(makeOnboarding), this);
    layout->addWidget(view_);
    resize(initialSize);
}

QString HubWindow::title() {
    return releaseStage ? text(appName) + QStringLiteral(" ") + text(*releaseStage) : text(appName);
}

void HubWindow::open() {
    if (!placed_) {
        placed_ = true;
        if (QScreen* screen = QGuiApplication::primaryScreen()) fitInto(screen->availableGeometry());
    }
    show();
    raise();
    activateWindow();
}

void HubWindow::fitInto(const QRect& room) {
    // The window manager's frame is not known before the window shows: leave it room for a title bar and
    // borders, then, once it is known, take its real size into account (moveEvent).
    const QMargins frame = frameOf(this);
    const QSize chrome = frame.isNull() ? QSize(2 * guessedBorder, guessedTitleBar + guessedBorder)
                                        : QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize most = (room.size() - chrome).expandedTo(QSize(1, 1));
    // A small screen (or a large scale factor) gets a smaller window, whose pages scroll.
    view_->setMinimumSize(HubView::minimumContentSize.boundedTo(most));
    QSize wanted = fitted_ ? size() : initialSize;
    wanted = wanted.boundedTo(most);
    resize(wanted);
    QRect outer(QPoint(), wanted + chrome);
    outer.moveCenter(room.center());
    outer.moveLeft(std::max(outer.left(), room.left()));
    outer.moveTop(std::max(outer.top(), room.top()));
    move(outer.topLeft());  // a top-level's position is its frame's
    fitted_ = true;
}

void HubWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Once, when the frame first shows: keep the framed window inside the screen's available area.
    if (checkedFrame_ || !isVisible() || frameOf(this).isNull()) return;
    checkedFrame_ = true;
    QScreen* shown = screen();
    if (!shown) return;
    const QRect room = shown->availableGeometry();
    if (!room.contains(frameGeometry())) fitInto(room);
}

void HubWindow::quitAsking(std::function<void()> quit) {
    if (quitQuestion_) {
        open();
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    RecordForm* typed = nullptr;
    for (RecordForm* form : findChildren<RecordForm*>())
        if (!form->isHidden() && form->edited()) typed = form;
    if (!typed) {
        quit();
        return;
    }
    open();
    typed->raise();
    auto* question = new ConfirmSheet(
        tr("Quit without saving?"),
        tr("What you typed in “%1” isn't saved yet. It's lost if Tavro quits now.").arg(typed->windowTitle()),
        tr("Quit"), AppButtonStyle::Variant::danger, typed);
    question->setObjectName(QStringLiteral("quitQuestion"));
    question->setAttribute(Qt::WA_DeleteOnClose);
    connect(question, &QDialog::accepted, this, [quit = std::move(quit)] { quit(); });
    quitQuestion_ = question;
    question->open();
}

void HubWindow::closeEvent(QCloseEvent* event) {
    // Hidden, not destroyed (the window is not deleted on close): the views' hide handlers stop what they run,
    // and open() brings it all back. The close is accepted, never ignored: quitting closes the windows first,
    // and a window that refused would keep the program running after Quit or an orderly end.
    event->accept();
}
