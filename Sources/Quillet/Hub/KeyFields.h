#pragma once
// The keys of the user's own two provider accounts, pasted into masked fields and kept in the system
// keyring:
//
//   Groq, for speech to text          ✓ Saved                 Get a key
//   [••••••••••••••••••••••••]
//   Anthropic, for clean-up                                   Get a key
//   [Paste your key            ]
//   [Save keys]  Stored in your system keyring.
//
// A saved key is never shown again, never logged and never put in a message: the fields start empty,
// "Save keys" hands what was typed to the keyring (which trims it; only spaces remove the stored key),
// and marks what the keyring now holds. A field keeps what was typed until the keyring has said it
// stored it; when it did not, the field says why in one sentence (no keyring service, locked, refused)
// and the next "Save keys" asks again. A key is one line of at most maxKeyLength characters: a paste or
// key that would make a field longer is refused whole, saying so, and a text that holds a line break is
// refused with its reason; nothing is ever cut and stored. Keyring calls run off the main thread.

#include <optional>

#include <QWidget>

#include "Quillet/Background/Background.h"
#include "Quillet/Prefs/Keychain.h"

class AppButton;
class AppField;
class QWidget;
class Text;
struct HubServices;

class KeyFields : public QWidget {
    Q_OBJECT
public:
    // Longer than any provider's key (Groq's and Anthropic's are about 56 and 108 characters).
    static constexpr int maxKeyLength = 256;

    explicit KeyFields(HubServices& services, QWidget* parent = nullptr);

    // Why a typed key cannot be a key (too long, a line break in it), in one sentence; none when it can.
    static std::optional<QString> keyProblem(const QString& typed);

    // Which provider has a key in the keyring.
    struct Held {
        bool groq = false;
        bool anthropic = false;
        bool operator==(const Held&) const = default;
    };
    // As last read (neither until the first answer).
    Held saved() const { return saved_; }
    // The field of the first key the keyring does not hold, Groq's before Anthropic's; null when it holds both.
    AppField* missingField() const;
    // A save or the first read is still out.
    bool busy() const { return busy_; }

    AppField* groqField() const { return groq_.field; }
    AppField* anthropicField() const { return anthropic_.field; }
    AppButton* saveButton() const { return save_; }

signals:
    // After each answer of the keyring (the first read and every save).
    void savedChanged();
    // After the keyring's answer to a save, once the marks show what it now holds.
    void keysSaved();

private:
    static QString tooLong();
    struct Row {
        AppField* field;
        QWidget* savedMark;
        // What the keyring said to the last save of this field's key; none once stored.
        std::optional<QString> problem;
    };
    // What a save did: each typed key's answer (none where nothing was typed), then what the keyring holds.
    struct Saved {
        std::optional<Keychain::Answer> groq, anthropic;
        Held held;
    };
    // `provider` names the account in its link's accessible name.
    Row makeRow(const QString& title, const QString& provider, const QString& url);
    void read();
    void save();
    void answered(background::Result<Held> result);
    void saveAnswered(background::Result<Saved> result);
    void sync();

    HubServices& services_;
    Row groq_;
    Row anthropic_;
    AppButton* save_;
    Held saved_;
    bool busy_ = false;
    bool saving_ = false;
};
