#pragma once
// The cloud account: two tabs, "Invite code" (the hosted relay) and "My own keys" (the user's own
// provider accounts). The tab shown is the cloud source: showing the view, and every change of tab, writes
// "hosted" or "own" to Prefs at once; a source nobody chose is written only once the keyring has said
// which it is (Prefs::cloudSourceSettled), and a change of it turns the tab. The strip is named "tabs"; the view under it is an InviteField or a
// KeyFields (one being replaced waits hidden for its deletion).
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

    HubServices& services_;
    QString tab_;
    UnderlineTabs* tabs_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};
