#pragma once
// Every user setting, read once from the settings file when created and written back at each change.
// Lives on the main thread; other threads read snapshot() (or PrefsSnapshot::current()).
//
// File: INI (as QSettings reads it) at $XDG_CONFIG_HOME/Quillet/Quillet.conf (default ~/.config/Quillet/Quillet.conf). Shortcuts are
// stored as their JSON text, "languages" as a list of strings, the tones as a group "styles" of one key per
// category ("styles/email=casual"; a file of an earlier version holds them as one map value "styles", which
// is read too), the settings with a fixed set of values as their texts ("light", "never", "own"...). A
// stored value of the wrong type, a text outside its set, or a shortcut that does not decode, reads as the
// default; so does a "styles" entry whose category or tone is outside its set.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Prefs/PrefsSnapshot.h"
#include "QuilletCore/Shortcut/Shortcut.h"

class QSettings;
class QVariant;

class Prefs : public QObject {
    Q_OBJECT

public:
    using Snapshot = PrefsSnapshot;

    struct Language {
        QString code;  // ISO 639-1
        QString name;  // English name, as the language picker shows it
    };

    // Name of the dynamic property on the application object that holds the forced appearance ("light"
    // or "dark"); absent when the application follows the system. The theme reads it.
    static constexpr const char* appAppearanceProperty = "quilletAppearance";

    // The one instance, created on first use (on the main thread) and kept for the whole process. Its
    // creation may start one keyring read (see cloudSource).
    static Prefs& shared();
    // The dictation languages offered to the user, in the order shown.
    static const QList<Language>& allLanguages();
    // $XDG_CONFIG_HOME/Quillet/Quillet.conf, or ~/.config/Quillet/Quillet.conf.
    static QString defaultFilePath();
    // Makes shared() read and write `filePath` instead of defaultFilePath() (a mode that must leave the
    // user's settings alone). False, changing nothing, once shared() has been made.
    static bool placeShared(const QString& filePath);

    // Reads the settings stored in `filePath`; `keychain` is asked for a Groq key, off the main thread,
    // while the cloud source has no stored choice (see cloudSource). shared() uses defaultFilePath() and
    // Keychain::shared(); tests pass their own. The destructor waits for a keyring read in progress, so
    // `keychain` is never used once the settings are gone.
    explicit Prefs(const QString& filePath, Keychain::Client& keychain = Keychain::shared(), QObject* parent = nullptr);
    ~Prefs() override;

    Shortcut ptt() const { return s_.ptt; }
    Shortcut handsFree() const { return s_.handsFree; }
    Shortcut pasteLast() const { return s_.pasteLast; }
    QString micID() const;
    QStringList languages() const;
    CleanupLevel cleanup() const { return s_.cleanup; }
    const std::map<AppCategory, Tone>& styles() const { return s_.styles; }
    Tone style(AppCategory category) const { return s_.style(category); }
    HistoryStorage storage() const { return s_.storage; }
    bool privateMode() const { return s_.privateMode; }
    bool privateTidyAI() const { return s_.privateTidyAI; }
    // With nothing stored: "own" when the keyring holds a "groq" key, else "hosted". The keyring is read
    // off the main thread (it may wait on an unlock prompt or a keyring that never answers): until it has
    // answered this is "hosted", and the answer, when it makes it "own", comes as cloudSourceChanged.
    CloudSource cloudSource() const { return s_.cloudSource; }
    // The keyring's answer for an unchosen cloud source has come (or none was needed).
    bool cloudSourceSettled() const { return !keyringRead_; }
    // The cloud source `settings` give: the chosen one, else the keyring's default (asked here, so it may
    // block: call it off the main thread).
    static CloudSource cloudSourceOf(const Snapshot& settings, Keychain::Client& keychain = Keychain::shared());
    Appearance appearance() const { return s_.appearance; }
    bool onboarded() const { return s_.onboarded; }

    // Each setter writes the whole file at once (whether or not the value changed; through
    // writeFileAtomically, so a failed write leaves the file as it was), then, when the value did change,
    // emits its own signal and changed(key). When the file cannot be written the value stays what the
    // file holds: writeFailed says why (once, until a write works again), and the setting's own signal
    // is emitted all the same, so that views showing the refused value show the stored one again.
    void setPtt(const Shortcut& value);
    void setHandsFree(const Shortcut& value);
    void setPasteLast(const Shortcut& value);
    void setMicID(const QString& value);
    void setLanguages(const QStringList& value);
    void setCleanup(CleanupLevel value);
    void setStyles(const std::map<AppCategory, Tone>& value);
    void setStorage(HistoryStorage value);
    void setPrivateMode(bool value);
    void setPrivateTidyAI(bool value);
    void setCloudSource(CloudSource value);
    // Also applies the appearance to the application at once.
    void setAppearance(Appearance value);
    void setOnboarded(bool value);

    // Sets appAppearanceProperty on the application object: "light" or "dark", removed for any other
    // value. Does nothing when there is no application object.
    void applyAppearance() const;
    // The appearance applyAppearance last put on the application object: system when none is there (or
    // there is no application object).
    static Appearance appliedAppearance();

    // A consistent copy of every setting; safe from any thread.
    Snapshot snapshot() const;

    // Why the last change could not be saved, in one sentence; none once a change is saved.
    std::optional<QString> writeProblem() const;

signals:
    void pttChanged();
    void handsFreeChanged();
    void pasteLastChanged();
    void micIDChanged();
    void languagesChanged();
    void cleanupChanged();
    void stylesChanged();
    void storageChanged();
    void privateModeChanged();
    void privateTidyAIChanged();
    void cloudSourceChanged();
    // The keyring's answer for an unchosen cloud source has come: cloudSourceSettled is true from now on
    // (after cloudSourceChanged, when the answer changed the source).
    void keyringAnswered();
    void appearanceChanged();
    void onboardedChanged();
    // After any of the signals above, with the settings key that changed ("ptt", "micID", ...).
    void changed(const QString& key);
    // A change could not be saved: one sentence for the user ("Couldn't save that setting: the disk is
    // full. ..."). Not repeated for the changes after it until one is saved.
    void writeFailed(const QString& sentence);

private:
    template <class T>
    void update(T Snapshot::*field, T value, const char* key, void (Prefs::*signal)(), const QVariant& stored);
    // Writes the file with `key` set to `stored` (removed when invalid); false when it could not.
    bool write(const char* key, const QVariant& stored);

    struct KeyringRead;
    // Reads the keyring's default for the cloud source on a worker; the answer lands in settleCloudSource.
    void readCloudSource(Keychain::Client& keychain);
    void settleCloudSource(CloudSource source);

    const QString filePath_;
    // What the file holds, key by key ("styles/email" for a key of a group), the keys of other versions
    // included.
    QVariantMap stored_;
    std::optional<QString> writeProblem_;
    // Written only on the main thread, under snapshotLock_; main-thread reads need no lock.
    Snapshot s_;
    mutable std::mutex snapshotLock_;
    // The keyring read under way; null once it answered.
    std::shared_ptr<KeyringRead> keyringRead_;
};
