#include "Quillet/Hub/HubWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Quillet/Identity/ProductIdentity.h"

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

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
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    show();
    raise();
    activateWindow();
}

void HubWindow::closeEvent(QCloseEvent* event) {
    // Hidden, not destroyed: the views' hide handlers stop what they run, and open() brings it all back.
    event->ignore();
    hide();
}
