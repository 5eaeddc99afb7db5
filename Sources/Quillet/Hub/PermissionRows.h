#pragma once
// The two things the program needs from the desktop, one row each, with what to do about a missing one:
//
//   [✓] Microphone            To hear you.                                         Allowed
//   [!] Keyboard access       Shortcuts need an X11 session or XWayland, ...       [Try again]
//
// "Microphone" is granted when the sound server has an input; its "Allow" opens the desktop's sound
// settings, or says what to do when there are none to open. "Keyboard access" is granted when the key
// backend can start; when it cannot, the row says why, and "Try again" starts the listener once the
// display allows it. The rows re-read the probe every second while shown (its answers are cached and
// refreshed in the background). On Wayland the keyboard row also needs something that may type the paste:
// where the desktop's portal has to grant its keyboard, the row says so and "Allow" asks the desktop, which
// shows its own dialog; where nothing may type, the row says the text waits on the clipboard (a note, not a
// warning: nothing the user can do changes it). "Allowed" shows only when both the shortcuts and the paste work.

#include <memory>
#include <optional>

#include <QWidget>

#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Paster/WaylandPaster.h"

class AppButton;
class QTimer;
class SymbolView;
class Text;
struct HubServices;

class PermissionRows : public QWidget {
    Q_OBJECT
public:
    explicit PermissionRows(HubServices& services, QWidget* parent = nullptr);

    // What the keyboard row shows for the probe's answer and, on Wayland (`wayland` set), what may type the
    // paste. Onboarding's permissions step goes on only while the row shows no warning.
    struct KeyboardState {
        enum class Look { allowed, warning, note };
        Look look = Look::warning;
        QString detail;  // empty: the row's own
        QString action;  // the button's text, while it shows a warning
        std::optional<WaylandPaster::Keyboard> grant;  // what may type, once the shortcuts work on Wayland
    };
    static KeyboardState keyboardState(const PermissionProbe::Access& keyboard, WaylandPaster* wayland);

    // The once-a-second re-read, also callable directly.
    void tick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QWidget* box;
        SymbolView* symbol;
        Text* detail;
        Text* allowed;
        AppButton* action;
        QString title;
        QString detail_;
    };
    Row makeRow(const QString& title, const QString& detail, const QString& action);
    void sync();
    void present(Row& row, KeyboardState::Look look, const QString& detail);

    std::shared_ptr<PermissionProbe> probe_;
    Row mic_;
    Row keyboard_;
    WaylandPaster* wayland_;                                // null on X11
    std::optional<WaylandPaster::Keyboard> keyboardGrant_;  // on Wayland: what may type the paste
    bool micHint_ = false;  // "Allow" found no sound settings to open: the row says what to do
    QTimer* timer_;
};
