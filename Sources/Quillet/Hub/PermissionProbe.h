#pragma once
// What the program needs from the desktop, as the permission rows show it:
// - microphone: a sound server answers and has at least one input that is not a monitor of an output;
// - keyboard access: on X11 the key backend can start (a display with XInput 2.2 and XTEST); on Wayland the
//   desktop passes the shortcuts on (the user confirmed them in its dialog, or the compositor runs our lines).
//
// Answers come from a cache and never block; refresh() asks again in the background and changed() tells
// when an answer differs. The real probe is made from three questions (each may block; they run on a
// worker thread) and two fix-it actions; tests build one from their own.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "Quillet/Background/Background.h"

class PermissionProbe : public QObject {
    Q_OBJECT
public:
    struct Access {
        bool granted = false;
        QString reason;  // why not, in one sentence; empty while granted or not yet known
        QString action;  // the row's button for what gets it, when not the row's own ("Try again")
        bool operator==(const Access&) const = default;
    };

    struct Questions {
        std::function<Access()> microphone;  // may block
        std::function<Access()> keyboard;    // may block
        // The microphone row's fix: opens the desktop's sound settings; false when there are none to open.
        std::function<bool()> openSoundSettings;
        // The keyboard row's fix: starts the shortcut listener when the display allows it now, or does what
        // the desktop needs (asks for its confirmation again, copies the compositor's lines).
        std::function<void()> startKeyboard;
    };

    explicit PermissionProbe(Questions questions, QObject* parent = nullptr);

    // The desktop's own: the shared sound server, the X display, the desktop's sound settings program,
    // and `startListener` to start the program's shortcut listener. `waylandKeyboard`, given on a Wayland
    // session only, answers for the keyboard there (called on a worker thread).
    static std::shared_ptr<PermissionProbe> desktop(std::function<bool()> listenerRunning,
                                                    std::function<void()> startListener,
                                                    std::function<Access()> waylandKeyboard = {});

    Access microphone() const { return microphone_; }
    Access keyboard() const { return keyboard_; }
    // Whether both have been answered at least once.
    bool known() const { return known_; }

    // Asks both again in the background, unless a probe is still out.
    void refresh();
    bool openSoundSettings();
    void startKeyboard();

signals:
    void changed();

private:
    Questions questions_;
    Access microphone_;
    Access keyboard_;
    bool known_ = false;
    bool probing_ = false;
};
