#pragma once
// The normal start of the program: the tray icon and its menu, the dictation controller with its
// shortcuts, the hourly history purge, the debug log's size cap and launch line, and the main window
// (onboarding until it is finished).

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

class QAction;
class QMenu;
class Tray;
class BarPanel;
struct HubServices;
class DesktopParts;

class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Works on `desktop`, the desktop chosen at start-up, which outlives it.
    explicit AppDelegate(DesktopParts& desktop, QObject* parent = nullptr);
    ~AppDelegate() override;

    // How the program was started: by the user (the application menu, a terminal), which opens the main
    // window, or by the desktop at login, which starts in the tray. Where no tray shows up within a few
    // seconds the window opens anyway, so the program never runs unseen.
    enum class Start { window, quiet };
    static constexpr int trayGraceMs = 4000;

    // Everything a launch does, in order; call once the application object exists.
    void launch(Start start = Start::window);

    void openHub();
    void openSettings();
    // The menus' Quit: asks first while the main window has a form half filled in.
    void quit();
    void pasteLast();
    void openAcknowledgements();

    // The status menu, whether or not the desktop shows tray icons.
    QMenu* statusMenu() const { return statusMenu_.get(); }
    // The main window; null until the first openHub().
    QWidget* hub() const { return hub_; }
    // The floating dictation bar; null until the launch.
    BarPanel* bar() const { return bar_.get(); }

private:
    void purge(bool atLaunch);
    void startListener();

    DesktopParts& desktop_;
    // What the main window's pages work with; made at launch, kept for the process.
    std::unique_ptr<HubServices> services_;
    std::unique_ptr<QMenu> statusMenu_;
    QPointer<QWidget> hub_;
    std::unique_ptr<BarPanel> bar_;
    Tray* tray_ = nullptr;
    QTimer purgeTimer_;
    QTimer retry_;  // tries the shortcut listener again every second until it starts
};
