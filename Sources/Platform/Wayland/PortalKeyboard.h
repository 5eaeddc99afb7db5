#pragma once
// The paste chord through the desktop portal's remote-desktop keyboard (org.freedesktop.portal.RemoteDesktop):
// a session asking for the keyboard alone. Where the portal can persist the grant, the desktop asks the
// user once: the restore token it hands back is kept where the caller keeps secrets, and offered at the
// next launch. Main thread; the portal answers on the event loop.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include "Platform/Wayland/PasteKeyCodes.h"
#include "Platform/Session/PasteKeys.h"

namespace wl {

class PortalKeyboard : public QObject {
    Q_OBJECT
public:
    enum class Grant {
        none,       // not asked for yet, or the session ended
        asking,     // waiting for the desktop (and maybe the user) to answer
        granted,    // the session runs with the keyboard
        refused,    // the user or the desktop said no
        unavailable,  // no such portal, or it has no keyboard to give
    };

    // Where the restore token lives between launches; `save` with an empty value forgets it. Both may do
    // their I/O off the main thread (a keyring can take seconds to answer, or never): `load` hands the
    // token to its callback on the main thread once it has it, and `save` returns at once.
    using Token = std::optional<std::string>;
    struct TokenStore {
        std::function<void(std::function<void(Token)> then)> load;
        std::function<void(const std::string&)> save;
    };

    // Nothing is sent on the bus before the first call.
    PortalKeyboard(QDBusConnection bus, TokenStore tokens, QObject* parent = nullptr);
    ~PortalKeyboard() override;

    // The portal is there and offers a keyboard, as far as it has said: the first call asks it without
    // waiting (false until it answers; grantChanged follows the answer).
    bool offered();
    // Where the desktop keeps the grant (RemoteDesktop version 2 handed back a restore token) and the token
    // store keeps the token, the session runs only while dictations follow one another: between them this
    // still says `granted`.
    Grant grant() const;
    // A session runs with the keyboard now.
    bool ready() const;
    // The desktop keeps the grant between sessions; nothing until a session was granted.
    std::optional<bool> keepsGrant() const;
    // Starts a session, unless one runs or is being asked for; a refusal is asked again only on a new call.
    // Before the portal has said whether it offers a keyboard, the session is asked for once it has.
    void ask();
    // ask(), then waits up to `wait` for the answer (the portal's first one included), running the event loop
    // meanwhile, user input included; the application's quit ends the wait.
    Grant askAndWait(std::chrono::milliseconds wait);
    // Sends the chord as the key codes that type it in the user's layout; false without a granted session.
    bool sendPasteKeys(platform::PasteKeys keys, const PasteKeyCodes& codes = {});

    // Sessions asked for from now on ask for the clipboard too (the Clipboard portal's RequestClipboard,
    // before Start).
    void useClipboard() { clipboard_ = true; }
    // The running session's handle, and whether the desktop gave it the clipboard; "" and false without one.
    QString session() const { return ready() ? session_ : QString(); }
    bool clipboardEnabled() const { return ready() && clipboardEnabled_; }
    // While held, a session kept only for pasting does not end (its clipboard holds what it must give out).
    void holdSession(bool hold);

signals:
    void grantChanged();

private slots:
    void sessionClosed();
    // Ends a session kept only for pasting; the desktop's grant stays.
    void rest();

private:
    enum class Step { createSession, selectDevices, start };
    // The next step's request; its answer goes to answered() while this session is the one asked for.
    void call(const QString& method, QList<QVariant> arguments, QVariantMap options = {});
    void answered(uint response, const QVariantMap& results);
    void selectDevices(const Token& restore);
    void start();
    void set(Grant grant);
    // One key event through the session, awaited; false when the portal refused it or did not answer.
    bool stroke(int key, bool press);
    // Lets go of every key a chord pressed and did not release; false when one is still down.
    bool releaseHeld();
    void fail();
    void probe();
    // Sessions end between pastes: the desktop keeps the grant, and its token is kept here.
    bool resting() const;
    void settle(bool offered);

    QDBusConnection bus_;
    TokenStore tokens_;
    std::optional<bool> offered_;
    bool probing_ = false;
    bool askWhenKnown_ = false;
    std::optional<bool> keeps_;
    bool resting_ = false;  // no session runs, the desktop keeps the grant
    QTimer restTimer_;
    std::optional<std::chrono::steady_clock::time_point> askAgainAt_;  // the portal did not answer in time
    uint version_ = 1;
    Grant grant_ = Grant::none;
    Step step_ = Step::createSession;
    QString session_;
    unsigned generation_ = 0;  // of the session asked for last
    bool primed_ = false;      // the session has had its first key events
    std::vector<int> down_;    // keys pressed and not yet released, oldest first
    std::string lastToken_;    // the restore token the last session was given
    bool clipboard_ = false;   // sessions ask for the clipboard
    bool clipboardEnabled_ = false;
    bool held_ = false;
};

}  // namespace wl
