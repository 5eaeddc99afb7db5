#pragma once
// The Settings page: every preference that is not on the Style page. Privacy and the private model,
// appearance, the three shortcuts, microphone, languages, the cloud account (Cloud mode only), how long
// history is kept with a delete-all action, the permissions and opening at login. Every control takes
// effect at once through Prefs (or the keyring, the history store and the autostart entry); there is
// no save button. The pieces are named: the "Appearance" group of cards (each card by its title), the
// "retention" button group, the "deleteAll" button, its "confirmation" while open, the "openAtLogin" switch.
//
//   auto* page = new SettingsPage(services);

#include <QPointer>
#include <QWidget>

#include "Quillet/Hub/SettingsOption.h"
#include "Quillet/Prefs/PrefsSnapshot.h"
#include "Quillet/Primitives/Sheet.h"

class AppButton;

class QButtonGroup;
class QVBoxLayout;
class SelectCard;
class Text;
class Switch;
struct HubServices;

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // The appearance cards and the history choices (their key and label), in the order shown.
    static const QList<SettingsOption<Appearance>>& appearances();
    static const QList<SettingsOption<HistoryStorage>>& retentions();

    // Reads the Open-at-login state once, here.
    explicit SettingsPage(HubServices& services, QWidget* parent = nullptr);

    // Opens the confirmation of "Delete all history…" (window-modal; never blocks).
    void confirmDeleteAll();

    // The section titles, top to bottom, as shown.
    QStringList sectionTitles() const;

private:
    QWidget* section(const QString& title, QWidget* content);
    QWidget* appearanceSection();
    QWidget* shortcutsSection();
    QWidget* historySection();
    QWidget* systemSection();
    void syncCloud();
    void sync();

    HubServices& services_;
    QVBoxLayout* column_;
    QList<SelectCard*> appearanceCards_;
    QWidget* cloudPlace_ = nullptr;  // holds the Cloud section while it shows
    QWidget* cloudSection_ = nullptr;
    QButtonGroup* retention_ = nullptr;
    AppButton* deleteAll_ = nullptr;
    Text* deleteAllProblem_ = nullptr;  // why the last Delete all deleted nothing
    QPointer<ConfirmSheet> confirmation_;
    Switch* login_ = nullptr;
};
