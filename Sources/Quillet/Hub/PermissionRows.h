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
// shows its own dialog; where nothing may type, the row says the text waits on the clipboard.

#include <memory>
#include <optional>

#include <QWidget>

#include "Quillet/Paster/WaylandPaster.h"

class AppButton;
class PermissionProbe;
class QTimer;
class SymbolView;
class Text;
struct HubServices;

class PermissionRows : public QWidget {
    Q_OBJECT
public:
    explicit PermissionRows(HubServices& services, QWidget* parent = nullptr);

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
    void present(Row& row, bool granted, const QString& detail);

    std::shared_ptr<PermissionProbe> probe_;
    Row mic_;
    Row keyboard_;
    WaylandPaster* wayland_;                                // null on X11
    std::optional<WaylandPaster::Keyboard> keyboardGrant_;  // on Wayland: what may type the paste
    bool micHint_ = false;  // "Allow" found no sound settings to open: the row says what to do
    QTimer* timer_;
};
