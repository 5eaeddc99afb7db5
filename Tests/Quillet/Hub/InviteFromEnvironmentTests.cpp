// The Settings page's Cloud section when TAVRO_INVITE gives the invite code. The variable is read once per
// process, so this program runs twice: with the variable set and without it (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <cstdlib>

#include "PrivacyTestSupport.h"
#include "Quillet/Hub/CloudSetup.h"
#include "Quillet/Hub/InviteField.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Primitives/Text.h"

namespace {

using namespace HubTest;

const QString kSentence = QStringLiteral("Using the invite code from TAVRO_INVITE, not a code or keys saved here.");

// Every text the page's widgets show or give to assistive technology.
QStringList texts(const QWidget& page) {
    QStringList out;
    for (const QWidget* w : page.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&page)) continue;
        out << w->accessibleName() << w->accessibleDescription() << w->toolTip();
        if (const auto* text = qobject_cast<const Text*>(w)) out << text->text();
        if (const auto* label = qobject_cast<const QLabel*>(w)) out << label->text();
        if (const auto* button = qobject_cast<const QAbstractButton*>(w)) out << button->text();
        if (const auto* edit = qobject_cast<const QLineEdit*>(w)) out << edit->text() << edit->placeholderText();
    }
    out.removeAll(QString());
    return out;
}

}  // namespace

// The suite's name tells the two programs apart: InviteFromEnvironment and NoInviteFromEnvironment.
TEST(INVITE_SUITE, TheCloudSectionSaysWhenTheEnvironmentsCodeIsInUseAndNeverShowsIt) {
    const char* code = std::getenv("TAVRO_INVITE");
    SettingsFixture hub;
    hub.keyring.items["invite"] = "SAVED-CODE-1";
    ShownSettings shown(hub.services);
    CloudSetup* cloud = shown.page.findChild<CloudSetup*>();
    ASSERT_NE(cloud, nullptr) << "Cloud mode shows the Cloud section";

    // On either tab: the environment's code goes with every request, ahead of a saved code and the keys.
    for (const char* tab : {"Invite code", "My own keys"}) {
        SCOPED_TRACE(tab);
        cloud->setTab(QString::fromUtf8(tab));
        ASSERT_TRUE(pumpUntil([&] {
            QWidget* account = current<InviteField>(*cloud);
            if (!account) account = current<KeyFields>(*cloud);
            return account && account->isVisibleTo(&shown.page);
        }));
        const QStringList shownTexts = texts(shown.page);
        EXPECT_EQ(shownTexts.contains(kSentence), code != nullptr) << testing::PrintToString(shownTexts);
        if (!code) continue;
        for (const QString& text : shownTexts)
            EXPECT_FALSE(text.contains(QString::fromUtf8(code), Qt::CaseInsensitive)) << "shows the code: " << text.toStdString();
    }
    // A code can still be saved for the runs without the variable.
    cloud->setTab(QStringLiteral("Invite code"));
    const InviteField* invite = current<InviteField>(*cloud);
    ASSERT_NE(invite, nullptr);
    const QLineEdit* field = invite->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isEnabled());
}
