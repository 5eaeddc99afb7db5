#pragma once
// The clipboard through the desktop portal (org.freedesktop.portal.Clipboard), on the remote-desktop session
// of a PortalKeyboard that asked for it (useClipboard): the session puts formats on the clipboard
// (SetSelection), the desktop asks for one when someone reads it (SelectionTransfer, answered through the
// pipe SelectionWrite hands out, then SelectionWriteDone), tells of each new owner (SelectionOwnerChanged)
// and reads another owner's formats (SelectionRead). Every signal's and reply's types are checked before
// they are read; a bad one counts as no answer. Main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"

namespace wl {

class PortalClipboard : public QObject {
    Q_OBJECT
public:
    // A selection's formats and the bytes of each.
    using Content = Snapshot;

    // The portal's Clipboard version on `bus`, 0 when it has none; waits up to the portal's answer.
    static uint version(QDBusConnection bus);

    // Nothing is sent on the bus before the first call; `keyboard` outlives this.
    PortalClipboard(QDBusConnection bus, PortalKeyboard& keyboard, QObject* parent = nullptr);

    // The keyboard's session runs and has the clipboard.
    bool ready() const;
    // What the clipboard holds now (the text formats first), each format given within `wait`; empty when
    // nothing, nothing when its owner gave nothing in time, the desktop never said who holds the clipboard
    // (it tells a new session within moments), or the session cannot read it. An owner's plain text is read
    // once and kept under the usual names of UTF-8 text; at most kSnapshotFormats formats and kSnapshotBytes
    // bytes are read.
    std::optional<Content> read(std::chrono::milliseconds wait);
    // Puts `content` on the clipboard; `sent` is told each format handed to a reader, as it goes. The offer's
    // id (unique in the process), 0 when the portal refused it or no session has the clipboard.
    uint64_t offer(Content content, std::function<void(const std::string& type)> sent = {});
    // The offer is still what the clipboard holds: the desktop named no other owner since.
    bool holds(uint64_t offer) const;
    // Empties the clipboard of text, if `offer` still holds it.
    void clear(uint64_t offer);
    // While held, the keyboard's session does not end: the clipboard holds what only the session can give
    // (GNOME keeps a copy of the text alone once the session is gone). Let go by itself once another owner
    // takes the clipboard.
    void hold(bool hold);
    // Waits up to `limit` until the desktop has said the clipboard is the session's (its owner-changed
    // signal), then until the reads it starts at once (GNOME keeps a copy of each new text) have stopped
    // coming for `quiet`; false when the desktop never said so.
    bool settle(std::chrono::milliseconds limit, std::chrono::milliseconds quiet);

private slots:
    void listen();
    void ownerChanged(const QDBusMessage& message);
    void transfer(const QDBusMessage& message);
    // A transfer's bytes went (or not): the desktop is told, and a written one is a fetch of `offer`'s.
    void written(const QString& session, uint serial, uint64_t offer, const std::string& type, bool ok);

private:
    // Takes up the session running now.
    void follow();
    bool ours(const QDBusMessage& message) const;

    QDBusConnection bus_;
    PortalKeyboard& keyboard_;
    bool listening_ = false;
    QString session_;         // the session the state below is of
    QStringList formats_;     // another owner's, as the desktop told them
    bool heard_ = false;      // the desktop has said who holds the clipboard since the session started
    QString early_;           // a session not yet known here, and what the desktop told it
    QStringList earlyFormats_;
    uint64_t offer_ = 0;      // ours that holds the clipboard, 0 when another's
    bool confirmed_ = false;  // the desktop has said the clipboard is the session's
    std::chrono::steady_clock::time_point offered_;  // when the offer was made
    std::shared_ptr<const Content> content_ = std::make_shared<const Content>();
    std::function<void(const std::string&)> sent_;
    int transfers_ = 0;
    int sending_ = 0;  // transfers answered and not yet written
    bool holding_ = false;
};

}  // namespace wl
