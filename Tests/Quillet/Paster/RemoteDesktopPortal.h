#pragma once
// The desktop portal's remote-desktop interface (org.freedesktop.portal.RemoteDesktop at
// /org/freedesktop/portal/desktop), served by a test on a bus of its choice. It walks a session through
// CreateSession, SelectDevices and Start as the portal does (each answered by a Response signal on the
// caller's request object), grants or refuses at Start as the test says, hands out restore tokens, and
// records the keys it is sent. A Start without the token it handed out last counts as the desktop asking
// the user. Serve it from a thread of its own (start()): the client's calls block until it answers.
// Beside it, on the same object, the portal's Clipboard (ClipboardPortal below), for sessions that ask for it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>

namespace testbus {

class ClipboardPortal;

class RemoteDesktopPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    // `grants`: Start grants the keyboard, else the user refuses (response 1). `devices`: what the portal
    // can give (keyboard 1, pointer 2).
    explicit RemoteDesktopPortal(bool grants = true, uint devices = 1 | 2) : grants_(grants), devices_(devices) {}
    ~RemoteDesktopPortal() override;

    // Takes the portal's name and object on the bus at `address`, answering on a thread of its own; false
    // when another owner has them.
    bool start(const QString& address);

    // What the client asked for and was sent.
    struct Selection {
        uint types = 0;
        uint persistMode = 0;
        QString restoreToken;
    };
    struct Record {
        std::vector<Selection> selections;
        int dialogs = 0;                         // Starts the user had to answer
        std::vector<std::pair<int, uint>> keys;  // (key code, state) in the order received
        QString lastToken;                       // the restore token handed out last
    };
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // How it answers the key events from now on (call it before the keys are sent): each after `delayMs`
    // (0: at once); the `refuse`-th event from now refused with an error (0: none); from the `closeAt`-th on,
    // the session closed (its Closed signal sent) and every event refused (0: never).
    struct KeyAnswers {
        int delayMs = 0;
        int refuse = 0;
        int closeAt = 0;
    };
    void answerKeys(KeyAnswers answers) {
        std::lock_guard lock(mutex_);
        keyAnswers_ = answers;
        keyCalls_ = 0;
    }
    // Start answers only once answerStart() is called, as while the user reads the desktop's dialog (call it
    // before the client asks). answerStart() answers a Start that came, or the next one at once.
    void holdStart() {
        std::lock_guard lock(mutex_);
        holdStart_ = true;
    }
    void answerStart();
    // Starts the client has asked for and not been answered.
    bool startWaiting() const {
        std::lock_guard lock(mutex_);
        return bool(heldStart_);
    }

    // Key events that came while an earlier one was still unanswered.
    int overlapping() const {
        std::lock_guard lock(mutex_);
        return overlapping_;
    }
    // The keys the accepted events left down, in the order pressed.
    std::vector<int> held() const;

    uint availableDeviceTypes() const { return devices_; }
    uint version() const { return version_; }
    // The interface's version it tells (2 unless set before start()): version 1 knows no persist mode and
    // hands out no restore tokens.
    void setVersion(uint version) { version_ = version; }

    // The Clipboard beside it, served from start() on; what Start says of it ("clipboard_enabled", a bool
    // where the desktop is sound) for a session that asked for it.
    ClipboardPortal& clipboard() { return *clipboard_; }
    void setClipboardEnabled(QVariant value) { clipboardEnabled_ = std::move(value); }
    QString session() const {
        std::lock_guard lock(mutex_);
        return started_ ? session_ : QString();
    }
    QDBusConnection bus() const { return bus_; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options);
    QDBusObjectPath SelectDevices(const QDBusObjectPath& session, const QVariantMap& options);
    QDBusObjectPath Start(const QDBusObjectPath& session, const QString& parentWindow, const QVariantMap& options);
    void NotifyKeyboardKeycode(const QDBusObjectPath& session, const QVariantMap& options, int keycode, uint state);

private:
    // The caller's request object for `options`' handle token; its Response follows the reply.
    QDBusObjectPath answerLater(const QVariantMap& options, uint response, QVariantMap results);
    QString senderPart() const;
    // Start's answer: now, or once answerStart() is called (mutex_ held).
    QDBusObjectPath held(const QVariantMap& options, uint response, QVariantMap results);

    const bool grants_;
    uint version_ = 2;
    const uint devices_;
    mutable std::mutex mutex_;
    Record record_;
    QThread thread_;
    QDBusConnection bus_{QString()};
    QString session_;
    bool started_ = false;
    int tokens_ = 0;
    ClipboardPortal* clipboard_ = nullptr;  // a child, an adaptor of this object
    QVariant clipboardEnabled_{true};
    bool clipboardAsked_ = false;  // guarded by mutex_
    friend class ClipboardPortal;
    struct HeldAnswer {
        QString path;
        uint response;
        QVariantMap results;
    };
    bool holdStart_ = false;               // guarded by mutex_
    std::optional<HeldAnswer> heldStart_;  // guarded by mutex_
    KeyAnswers keyAnswers_;  // guarded by mutex_
    int keyCalls_ = 0;       // guarded by mutex_
    int unanswered_ = 0;     // guarded by mutex_
    int overlapping_ = 0;    // guarded by mutex_
};

// The portal's Clipboard on the remote-desktop stand-in's session: what the client puts there and writes, and
// what it is given to read; its signals are sent by the test, with whatever types the test gives them.
class ClipboardPortal : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Clipboard")
    Q_PROPERTY(uint version READ version)
public:
    explicit ClipboardPortal(RemoteDesktopPortal& owner) : QDBusAbstractAdaptor(&owner), owner_(owner) {}
    uint version() const { return 1; }

    // How it answers: RequestClipboard refused; SelectionWrite refused, or never answered; SelectionRead's pipe written after
    // `readDelayMs` (each format of `content`; none: a read error); a transfer request with serial
    // `transferDuringSet` for the clipboard before, still on its way as SetSelection is answered.
    struct Answers {
        bool refuseRequest = false;
        bool refuseWrite = false;
        bool neverAnswerWrite = false;
        int readDelayMs = 0;
        std::map<QString, QByteArray> content;
        uint transferDuringSet = 0;
    };
    void answer(Answers answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    // Sends one of the interface's signals with these arguments, as they are.
    void signal(const QString& name, const QList<QVariant>& arguments);

    struct Record {
        std::vector<QStringList> selections;             // each SetSelection's formats
        std::map<uint, std::pair<bool, QByteArray>> written;  // serial: the writer's word, and what came
        std::vector<uint> writes;                             // the serials SelectionWrite was asked for
        QStringList reads;                                    // the formats SelectionRead was asked for
    };
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

public slots:
    void RequestClipboard(const QDBusObjectPath& session, const QVariantMap& options);
    void SetSelection(const QDBusObjectPath& session, const QVariantMap& options);
    QDBusUnixFileDescriptor SelectionWrite(const QDBusObjectPath& session, uint serial);
    void SelectionWriteDone(const QDBusObjectPath& session, uint serial, bool success);
    QDBusUnixFileDescriptor SelectionRead(const QDBusObjectPath& session, const QString& mimeType);

private:
    RemoteDesktopPortal& owner_;
    mutable std::mutex mutex_;
    Answers answers_;
    Record record_;
    std::map<uint, int> pipes_;  // serial: the read end of its pipe
};

}  // namespace testbus
