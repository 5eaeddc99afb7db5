#pragma once
// The cloud account: two tabs, "Invite code" (the hosted relay) and "My own keys" (the user's own
// provider accounts). The tab shown is the cloud source: showing the view, and every change of tab the
// user makes, writes "hosted" or "own" to Prefs at once. A source nobody chose waits for the keyring to
// say which it is (Prefs::cloudSourceSettled): meanwhile no tab is selected and a line says the keyring is
// being asked; its answer selects a tab without writing it as chosen, and a tab the user picked meanwhile
// stands, with whatever was typed into it. The strip is named "tabs"; the view under it is an InviteField,
// a KeyFields or, while the keyring is asked, the Text "waiting" (one being replaced waits hidden for its
// deletion).
//
//   auto* cloud = new CloudSetup(services);

#include <QWidget>

class AppField;
class UnderlineTabs;
class QVBoxLayout;
struct HubServices;

class CloudSetup : public QWidget {
    Q_OBJECT
public:
    explicit CloudSetup(HubServices& services, QWidget* parent = nullptr);

    const QString& tab() const { return tab_; }
    void setTab(const QString& tab);

    // The field the account still needs filled, to take the focus next: on "My own keys" the field of a
    // key the keyring does not hold (Groq's first), on "Invite code" the code's until one is stored; null
    // when nothing is missing.
    AppField* missingField() const;

signals:
    // The account was just completed or changed here: an invite code accepted, or keys saved.
    void accountSaved();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void writeSource();
    void build();
    // The source as Prefs has it now, once the keyring has answered; written nowhere.
    void follow();

    HubServices& services_;
    QString tab_;
    UnderlineTabs* tabs_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};
