// Each row drawn light and dark into PNG files (in the test's folder "renders", to look at), with the
// page background where it should be.
#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Hub/LanguagePicker.h"
#include "Quillet/Hub/MicPicker.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Hub/ShortcutRow.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Theme/Theme.h"
#include "RowsFixture.h"

namespace {

using rows::RowsTest;

// A page-like backdrop so the picture shows the row as a page would.
std::unique_ptr<QWidget> page(QWidget* row) {
    auto w = std::make_unique<QWidget>();
    w->setAutoFillBackground(true);
    // Adding the row to this layout makes the page its parent, so the row, created without one, is
    // deleted with the page.
    auto* column = new QVBoxLayout(w.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(row);
    w->resize(480, w->sizeHint().height());
    return w;
}

TEST_F(RowsTest, EveryRowRendersLightAndDark) {
    const QString out = QDir::currentPath() + "/renders";
    QDir().mkpath(out);
    // Stored before any row exists, so no worker can be reading the map at the same time.
    keyring["groq"] = "gsk_saved";
    prefs.setLanguages({"en", "ja"});
    services.microphones = [] { return std::vector<audio::Source>{{"int", "Built-in Audio", true}}; };
    // One permission is granted and one refused with a reason, so the picture of the permission
    // rows shows both answers.
    PermissionProbe::Questions q;
    q.microphone = [] { return PermissionProbe::Access{true, {}}; };
    q.keyboard = [] { return PermissionProbe::Access{false, "Needs an X11 session or XWayland; none was found."}; };
    services.permissions = std::make_shared<PermissionProbe>(std::move(q));
    services.permissions->refresh();
    // The wait keeps the event loop running so that the probe's answer can arrive; without one the
    // test stops before drawing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return services.permissions->known(); }, 5000));

    struct Made {
        const char* name;
        // A function rather than a widget: it runs once per theme, because each page takes its row
        // with it when it goes.
        std::function<QWidget*()> make;
    } rows[] = {
        {"shortcut-row", [&] { return new ShortcutRow(services, ShortcutRow::Slot::ptt, "Hold to dictate", "Hold, speak, let go."); }},
        {"shortcut-row-recording", [&] {
             auto* r = new ShortcutRow(services, ShortcutRow::Slot::pasteLast, "Paste last", "Pastes your last dictation again.");
             r->capsButton()->click();  // "Press keys…"
             return r;
         }},
        {"shortcut-row-refused", [&] {
             auto* r = new ShortcutRow(services, ShortcutRow::Slot::handsFree, "Hands-free", "Start and stop without holding.");
             r->capsButton()->click();
             // Sent to the row itself, which has no page yet; the refusal is then on show when the
             // picture is taken.
             QTest::keyClick(r, Qt::Key_C, Qt::ControlModifier);  // reserved
             return r;
         }},
        {"key-fields", [&] {
             auto* f = new KeyFields(services);
             // ASSERT cannot be used in a function that returns a value, so a timeout is recorded
             // and the row is still drawn.
             EXPECT_TRUE(QTest::qWaitFor([f] { return !f->busy(); }, 5000)) << "the key fields stay busy";
             return f;
         }},
        {"permission-rows", [&] { return new PermissionRows(services); }},
        {"mic-picker", [&] {
             auto* m = new MicPicker(services);
             EXPECT_TRUE(QTest::qWaitFor([m] { return m->count() == 2; }, 5000)) << "the picker never lists both inputs";
             return m;
         }},
        {"language-picker", [&] { return new LanguagePicker(prefs); }},
    };
    for (const auto& r : rows) {
        for (bool dark : {false, true}) {
            auto w = page(r.make());
            const QString path = out + "/" + r.name + (dark ? "-dark.png" : "-light.png");
            // Where the height depends on the width, as with wrapped text, the hint may not fit
            // 480 pixels, so the height for that width is asked for.
            const int height = w->hasHeightForWidth() ? w->heightForWidth(480) : w->sizeHint().height();
            ASSERT_TRUE(renderToPng(*w, path, QSize(480, std::max(height, 40)), dark)) << r.name;
            const QImage image(path);
            ASSERT_FALSE(image.isNull()) << r.name;
            // The layout leaves 16 pixels free on each side, so (2, 2) samples the page's
            // background and never the row.
            EXPECT_EQ(image.pixelColor(2, 2), Theme::bg.resolve(dark)) << r.name << (dark ? " dark" : " light");
        }
    }
}

}  // namespace
