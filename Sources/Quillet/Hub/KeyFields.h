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
// empties both fields and marks what the keyring now holds. Keyring calls run off the main thread.

#include <utility>

#include <QWidget>

#include "Quillet/Background/Background.h"

class AppButton;
class AppField;
class QWidget;
class Text;
struct HubServices;

class KeyFields : public QWidget {
    Q_OBJECT
public:
    explicit KeyFields(HubServices& services, QWidget* parent = nullptr);

    // Which provider has a key in the keyring, as last read (false until the first answer).
    std::pair<bool, bool> saved() const { return saved_; }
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
    struct Row {
        AppField* field;
        QWidget* savedMark;
    };
    Row makeRow(const QString& title, const QString& url);
    void read();
    void save();
    void answered(background::Result<std::pair<bool, bool>> result);
    void sync();

    HubServices& services_;
    Row groq_;
    Row anthropic_;
    AppButton* save_;
    std::pair<bool, bool> saved_{false, false};
    bool busy_ = false;
    bool saving_ = false;
};
