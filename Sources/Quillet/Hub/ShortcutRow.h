#pragma once
// One of the three keyboard shortcuts as a settings row: what it does, a line of detail, and its key
// caps. Clicking the caps records a new shortcut: the global shortcut listener is paused, every key
// pressed is taken by the row (nothing typed reaches a control), and the keys pressed make a candidate:
//
//   auto* row = new ShortcutRow(services, ShortcutRow::Slot::ptt, tr("Hold to dictate"),
//                               tr("Hold, speak, let go."));
//
// The shortcut model judges the candidate against the two other shortcuts; a combination another
// program already holds (the X server refuses our grab of it) is refused like a reserved one. Accepted,
// it is stored in Prefs at once; refused, the reason replaces the detail line, in red, until the next
// recording. Escape alone cancels. Clicking the caps again, hiding or destroying the row stops
// recording and resumes the listener.
//
// Keys come from the listener's own view of the keyboard while it runs (it sees a chord even when another
// program's grab takes it from us); without a running listener, from the row's own window.

#include <optional>

#include <QPointer>
#include <QWidget>

#include "Quillet/Hub/ShortcutCapture.h"

class KeyCaps;
class KitButton;
class Text;
class QTimer;
struct HubServices;

namespace keys {
struct KeyInput;
}

class ShortcutRow : public QWidget {
    Q_OBJECT
public:
    enum class Slot { ptt, handsFree, pasteLast };

    ShortcutRow(HubServices& services, Slot slot, const QString& title, const QString& detail,
                QWidget* parent = nullptr);
    ~ShortcutRow() override;

    bool listening() const { return listening_; }
    const std::optional<QString>& error() const { return error_; }
    // The caps button (its accessible name says what it does).
    KitButton* capsButton() const { return button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    Shortcut shortcut() const;
    std::vector<Shortcut> others() const;
    void listen();
    void stop(bool redraw = true);
    void feed(const ShortcutCapture::Key& key);
    void judge(const Shortcut& candidate);
    void fromListener(const keys::KeyInput& in);
    bool fromWindow(QKeyEvent* event);
    void sync();

    HubServices& services_;
    Slot slot_;
    QString title_;
    QString detail_;
    Text* detailText_;
    KeyCaps* caps_;
    KitButton* button_;

    bool listening_ = false;
    std::optional<QString> error_;
    bool filtering_ = false;   // the application's key events come to eventFilter
    bool tapped_ = false;      // keys come from the listener
    int64_t windowHeld_ = 0;   // modifiers seen held through the window's own key events
    ShortcutCapture capture_;
    QTimer* drain_;            // keeps swallowing the window's key events briefly after recording
};
