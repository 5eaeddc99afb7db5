/*
 * Shows a strip of two tabs with the matching account view under it, and keeps both in step with
 * the cloud source in Prefs. `tab_` decides which view build() makes. A tab picked in the strip
 * goes through setTab(), which rebuilds and writes the source; a change in Prefs goes through
 * follow(), which rebuilds and writes nothing.
 */
#include "Quillet/Hub/CloudSetup.h"

#include <QVBoxLayout>

#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/InviteField.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/UnderlineTabs.h"
#include "Quillet/Theme/Theme.h"

namespace {
// The translated titles also serve as the values of `tab_`, so compare against these functions,
// not against literals.
QString inviteTab() { return CloudSetup::tr("Invite code"); }
QString keysTab() { return CloudSetup::tr("My own keys"); }

}  // namespace

CloudSetup::CloudSetup(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    // Until the keyring has said which source an unchosen one is, none is shown as chosen.
    if (services_.prefs.cloudSourceSettled())
        tab_ = services_.prefs.cloudSource() == CloudSource::own ? keysTab() : inviteTab();
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    tabs_ = new UnderlineTabs({inviteTab(), keysTab()}, tab_, this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setAccessibleName(tr("How to connect"));
    column_->addWidget(tabs_);
    connect(tabs_, &UnderlineTabs::selectionChanged, this, &CloudSetup::setTab);
    // The keyring's answer about a source nobody chose may come after the view was made, as may a change
    // made elsewhere (the privacy choice, onboarding).
    connect(&services_.prefs, &Prefs::cloudSourceChanged, this, &CloudSetup::follow);
    connect(&services_.prefs, &Prefs::keyringAnswered, this, &CloudSetup::follow);
    build();
}

void CloudSetup::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Before the keyring has said which source an unchosen one is, showing the view chooses nothing.
    if (services_.prefs.cloudSourceSettled() && !tab_.isEmpty()) writeSource();
}

void CloudSetup::setTab(const QString& tab) {
    const bool changed = tab != tab_;
    tab_ = tab;
    tabs_->setSelection(tab);
    // Picking the current tab again keeps its view, and with it any text typed there.
    if (!changed) return;
    build();
    writeSource();
}

void CloudSetup::follow() {
    if (!services_.prefs.cloudSourceSettled()) return;
    const QString tab = services_.prefs.cloudSource() == CloudSource::own ? keysTab() : inviteTab();
    if (tab == tab_) return;
    tab_ = tab;
    // `tab_` is already updated, so if the strip answers with selectionChanged, setTab() sees no
    // change and does not write the source as a choice.
    tabs_->setSelection(tab);
    build();
}

AppField* CloudSetup::missingField() const {
    // The view's actual type decides, so the waiting text falls through to null.
    if (auto* keys = qobject_cast<KeyFields*>(content_)) return keys->missingField();
    if (auto* invite = qobject_cast<InviteField*>(content_)) return invite->saved() ? nullptr : invite->field();
    return nullptr;
}

void CloudSetup::writeSource() {
    // Anything but the invite title counts as own, even an empty `tab_`; showEvent() therefore
    // checks for that before calling.
    services_.prefs.setCloudSource(tab_ == inviteTab() ? CloudSource::hosted : CloudSource::own);
}

void CloudSetup::build() {
    if (content_) {
        // deleteLater() acts only once control is back in the event loop, so the old view is
        // hidden now to keep it from showing beside the new one.
        content_->hide();
        content_->deleteLater();
    }
    if (tab_.isEmpty()) {
        auto* waiting = new Text(tr("Looking in your keyring for keys you saved…"), Theme::sm(), Theme::textMuted, this);
        waiting->setObjectName(QStringLiteral("waiting"));
        waiting->setWrap(true);
        content_ = waiting;
    } else if (tab_ == inviteTab()) {
        auto* invite = new InviteField(services_, this);
        connect(invite, &InviteField::codeSaved, this, &CloudSetup::accountSaved);
        content_ = invite;
    } else {
        auto* keys = new KeyFields(services_, this);
        connect(keys, &KeyFields::keysSaved, this, &CloudSetup::accountSaved);
        content_ = keys;
    }
    column_->addWidget(content_);
}
