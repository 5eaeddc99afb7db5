#include "Quillet/main/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "Quillet/Background/Background.h"
#include "Quillet/Bar/FloatingBar.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Hub/DesktopLaunch.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/HubWindow.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Onboarding/OnboardingView.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Store/Store.h"
#include "Quillet/WhisperStatus/WhisperStatus.h"
#include "Quillet/main/DesktopParts.h"
#include "Quillet/main/MenuBarMark.h"
#include "Quillet/main/Tray.h"

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The acknowledgements are installed beside the program (share/quillet), or sit in the source tree
// when it runs from a build folder.
QString acknowledgementsPath() {
    const QDir bin(QCoreApplication::applicationDirPath());
    for (const QString& candidate : {bin.filePath("../share/quillet/Acknowledgements.txt"),
                                     bin.filePath("Acknowledgements.txt")}) {
        if (QFileInfo::exists(candidate)) return QFileInfo(candidate).canonicalFilePath();
    }
    return {};
}

// The window's own commands; the stock text fields already handle their editing keys (undo, cut, copy,
// paste, select all) themselves.
void addWindowActions(QWidget* window, AppDelegate* delegate) {
    const auto add = [window](const QString& title, const QKeySequence& keys) {
        auto* action = new QAction(title, window);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
        return action;
    };
    QObject::connect(add(QStringLiteral("Settings\u2026"), QKeySequence(QStringLiteral("Ctrl+,"))),
                     &QAction::triggered, delegate, &AppDelegate::openSettings);
    // Quit is the application's command, not the window's: it works from the window's sheets too (Sheet.h).
    QAction* quit = add(QStringLiteral("Quit ") + qs(appName), QKeySequence(QStringLiteral("Ctrl+Q")));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, delegate, &AppDelegate::quit);
    QObject::connect(add(QStringLiteral("Close"), QKeySequence(QStringLiteral("Ctrl+W"))), &QAction::triggered,
                     window, &QWidget::close);
    QObject::connect(add(QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M"))), &QAction::triggered,
                     window, &QWidget::showMinimized);
}

}  // namespace

AppDelegate::AppDelegate(DesktopParts& desktop, QObject* parent) : QObject(parent), desktop_(desktop) {}

AppDelegate::~AppDelegate() { delete hub_; }

void AppDelegate::launch(Start start) {
    // The launch line comes first, so a log that was too large restarts with it, and it is written once the
    // shortcut listener runs (or could not start); what the listener said is held back until after the
    // launch line and the line saying it could not start.
    capDebugLog();
    Dictation& dictation = Dictation::shared();
    desktop_.wire(dictation);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [&dictation] { dictation.stopForQuit(); });
    dictation.hotkey().holdLog(true);
    const bool listening = dictation.hotkey().start();
    const bool microphone = !Recorder::devices().empty();
    debugLog(std::string("launched: accessibility ") + (listening ? "true" : "false") + ", microphone " +
             (microphone ? "true" : "false"));
    if (!listening) debugLog("key listener could not start yet");
    dictation.hotkey().holdLog(false);
    if (!listening) {
        retry_.setInterval(1000);
        connect(&retry_, &QTimer::timeout, this, &AppDelegate::startListener);
        retry_.start();
    }

    Prefs& prefs = Prefs::shared();
    prefs.applyAppearance();
    // A keyboard grant the desktop gave before is renewed now, without its dialog, for the first paste.
    if (WaylandPaster* wayland = desktop_.wayland()) wayland->renewKeyboardGrant();
    // Private mode starts loading its speech model at once, so the first dictation does not wait for it.
    if (prefs.privateMode()) WhisperStatus::shared().prepare();

    statusMenu_ = std::make_unique<QMenu>();
    QAction* title = statusMenu_->addAction(qs(appFullName()));
    title->setEnabled(false);
    statusMenu_->addSeparator();
    connect(statusMenu_->addAction(QStringLiteral("Open ") + qs(appName)), &QAction::triggered, this, &AppDelegate::openHub);
    connect(statusMenu_->addAction(QStringLiteral("Paste Last Dictation")), &QAction::triggered, this,
            &AppDelegate::pasteLast);
    connect(statusMenu_->addAction(QStringLiteral("Settings\u2026")), &QAction::triggered, this,
            &AppDelegate::openSettings);
    connect(statusMenu_->addAction(QStringLiteral("Acknowledgements")), &QAction::triggered, this,
            &AppDelegate::openAcknowledgements);
    statusMenu_->addSeparator();
    // No key shown: a panel's menu cannot take one, and Ctrl+Q works only inside the main window.
    connect(statusMenu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &AppDelegate::quit);

    // Without a tray host (a bare X server, some desktops) the program keeps running; the main window
    // is then the way in.
    tray_ = new Tray(menuBarMark(), qs(appName), statusMenu_.get(), this);
    connect(tray_, &Tray::activated, this, &AppDelegate::openHub);
    tray_->start();

    services_ = std::make_unique<HubServices>(HubServices::real(desktop_.wayland()));
    // The bar follows the screens: one added or removed, or one changing size or place.
    bar_ = std::make_unique<BarPanel>(dictation);
    const auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, [this] { bar_->place(); });
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { bar_->place(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
        watch(screen);
        bar_->place();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { bar_->place(); });

    // Said once, in the bar: the history file that couldn't be opened and where it went.
    if (std::optional<std::string> notice = Store::takeNotice()) dictation.show(ToastKind::error, *notice);
    // A setting that could not be saved is said in the bar, once while the writes keep failing.
    connect(&prefs, &Prefs::writeFailed, this,
            [&dictation](const QString& sentence) { dictation.show(ToastKind::error, sentence.toStdString()); });
    purge(true);
    purgeTimer_.setInterval(3600 * 1000);
    connect(&purgeTimer_, &QTimer::timeout, this, [this] { purge(false); });
    purgeTimer_.start();

    if (start == Start::window || !prefs.onboarded()) {
        openHub();
    } else {
        QTimer::singleShot(trayGraceMs, this, [this] {
            if (!tray_->shown()) openHub();
        });
    }
}

void AppDelegate::startListener() {
    if (Dictation::shared().hotkey().start()) {
        debugLog("key listener started");
        retry_.stop();
    }
}

void AppDelegate::purge(bool atLaunch) {
    // The rows change at once, in one transaction; the files go on a worker (a backlog of thousands takes
    // seconds), and at launch the recordings no row refers to after them.
    Store& store = Store::shared();
    std::vector<std::string> released = store.purgeRows(Prefs::shared().storage() == HistoryStorage::day);
    std::optional<std::vector<std::string>> referenced;
    if (atLaunch) referenced = store.referencedAudio();
    if (released.empty() && !referenced) return;
    background::run(
        this,
        [released = std::move(released), referenced = std::move(referenced), before = store.openedAt()](std::stop_token stop) {
            Store::removeRecordings(released, stop);
            if (referenced && !stop.stop_requested()) Store::sweepAudio(*referenced, before);
        },
        [](background::Result<void>) {});
}

void AppDelegate::openHub() {
    if (!services_) return;  // before the launch
    if (!hub_) {
        // Closing only hides the window (the program keeps running in the tray), so the next open shows
        // the same window with its page.
        // Sized and placed to fit the screen's available area (a small screen at a large scale factor too).
        auto* window = new HubWindow(*services_, HubState::shared(), [](HubServices& services, QWidget* parent) {
            return new OnboardingView(services, parent);
        });
        window->setAttribute(Qt::WA_QuitOnClose, false);
        addWindowActions(window, this);
        hub_ = window;
    }
    // A minimised window stays minimised through show(): it is brought back first.
    hub_->setWindowState(hub_->windowState() & ~Qt::WindowMinimized);
    static_cast<HubWindow*>(hub_.data())->open();
}

void AppDelegate::quit() {
    // A form half filled in is asked about first, as the window's close keeps it.
    if (auto* window = static_cast<HubWindow*>(hub_.data())) window->quitAsking([] { QCoreApplication::quit(); });
    else QCoreApplication::quit();
}

void AppDelegate::openSettings() {
    HubState::shared().setPage(HubPage::settings);
    openHub();
}

void AppDelegate::pasteLast() { Dictation::shared().pasteLast(); }

void AppDelegate::openAcknowledgements() {
    const QString path = acknowledgementsPath();
    if (!path.isEmpty()) openWithDesktop(QUrl::fromLocalFile(path));
}
