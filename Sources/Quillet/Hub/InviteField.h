#pragma once
// Entry and check of an invite code for the hosted relay. The code is checked with the relay off the main
// thread and stored in the keyring ("invite") only once the relay has accepted it; a refusal or a failure
// shows its sentence under the field and changes nothing stored. The success line shows only once the
// keyring has said it stored the code; until then the field keeps it, and a keyring that did not take
// it (no keyring service, locked, refused) is said under the field, to be asked again at the next try.
// The keyring is asked off the main thread, both whether a code is stored and to store one. The field
// takes at most maxCodeLength characters: a longer paste is refused whole, saying so.
//
//   auto* invite = new InviteField(services);

#include <QWidget>
#include <optional>
#include <string>

#include "Quillet/Background/Background.h"
#include "Quillet/Prefs/Keychain.h"

class AppButton;
class AppField;
class SymbolLabel;
struct HubServices;

class InviteField : public QWidget {
    Q_OBJECT
public:
    // Far longer than any code the relay gives.
    static constexpr int maxCodeLength = 256;

    explicit InviteField(HubServices& services, QWidget* parent = nullptr);
    ~InviteField() override;

    // Checks the typed code (trimmed, upper-cased) with the relay; does nothing for a blank code or while
    // a check runs.
    void check();

    bool checking() const { return checking_; }
    bool saved() const { return saved_; }
    const std::optional<QString>& status() const { return status_; }
    const std::optional<QString>& problem() const { return problem_; }

    // The code's field. The button beside it is named "check".
    AppField* field() const { return field_; }
    // The success line as shown; empty when none shows.
    QString statusText() const;

signals:
    // The relay accepted a code and the keyring stored it.
    void codeSaved();

private:
    void sync();

    struct Checked {
        std::string name;  // the relay's greeting name
        Keychain::Answer stored;
    };

    HubServices& services_;
    QString code_;
    std::optional<QString> status_;
    std::optional<QString> problem_;
    bool checking_ = false;
    bool saved_ = false;
    // A code stored by this view before the first read answered: that answer is older.
    bool savedHere_ = false;
    background::Job job_;
    background::Job reading_;
    AppField* field_;
    AppButton* button_;
    SymbolLabel* statusRow_;
};
