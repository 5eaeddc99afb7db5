// The program people run looks as its pictures: the live window on the desktop fixture, taken through the
// X server, against the renders of --screens of the same views, and the contrast of what a user reads in it.
#include "ProgramDesktop.h"

#include <QDBusConnection>

#include "LiveWindow.h"
#include "Support/SettingsPortal.h"

namespace {

// The program as people run it, against the pictures it renders of itself (--screens), on the whole desktop
// (a window manager, the accessibility bus, a GTK application), with the desktop portal's colour scheme.
class ProgramLive : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (IsSkipped()) return;
        portalBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(busAddress), QStringLiteral("quillet-test-portal")));
        ASSERT_TRUE(portal.serve(*portalBus));
        ASSERT_TRUE(rootHas("_NET_SUPPORTING_WM_CHECK")) << "needs the desktop fixture's window manager";
        fs::create_directories(shots);
    }
    void TearDown() override {
        ProgramDesktop::TearDown();
        portalBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("quillet-test-portal"));
    }

    bool rootHas(const char* property) const {
        QProcess xprop;
        xprop.start("xprop", {"-display", QString::fromStdString(display), "-root", property});
        xprop.waitForFinished(5000);
        return xprop.readAllStandardOutput().contains("window id");
    }

    // Renders every picture of --screens into `pictures`, on the data folder and settings the live
    // program then starts from, so both show the same history.
    void renderPictures() {
        QProcess screens;
        QProcessEnvironment env = environment();
        screens.setProcessEnvironment(env);
        screens.start(QUILLET_PROGRAM, {"--screens", QString::fromStdString(pictures.string())});
        ASSERT_TRUE(screens.waitForStarted(5000));
        ASSERT_TRUE(pumpUntil([&] { return screens.state() == QProcess::NotRunning; }, 90s));
        ASSERT_EQ(screens.exitCode(), 0) << screens.readAllStandardError().toStdString();
    }

    // The main window's picture on the screen, saved among the test's pictures as `name`.
    QImage shot(const std::string& name) {
        pumpFor(400ms);  // what changed is painted
        const auto window = live::windowNamed(display, "Tavro Beta");
        EXPECT_TRUE(window) << "no main window";
        if (!window) return {};
        const auto area = live::geometry(display, *window);
        EXPECT_TRUE(area) << "the main window is not on the screen";
        if (!area) return {};
        origin = area->topLeft();
        QImage image = live::grabScreen(*area);
        image.save(QString::fromStdString((shots / (name + ".png")).string()));
        return image;
    }
    QImage picture(const std::string& name) const {
        return QImage(QString::fromStdString((pictures / name).string())).convertToFormat(QImage::Format_RGB32);
    }
    // Changes the desktop's colour scheme and waits until the window shows it at `probe` (a point of the
    // window whose colour tells the two apart).
    void setScheme(uint scheme, QPoint probe, QRgb expected) {
        ASSERT_TRUE(portal.setScheme(scheme));
        EXPECT_TRUE(pumpUntil(
            [&] {
                const QImage image = live::grabScreen(QRect(origin + probe, QSize(1, 1)));
                return !image.isNull() && (image.pixel(0, 0) | 0xff000000u) == (expected | 0xff000000u);
            },
            5s))
            << "the window never took colour scheme " << scheme;
    }
    void click(QPoint at) {
        keyboard->click(origin.x() + at.x(), origin.y() + at.y());
        keyboard->sync();
    }
    void type(std::initializer_list<uint8_t> keys) {
        for (const uint8_t k : keys) keyboard->tap(k);
        keyboard->sync();
    }

    testbus::SettingsPortal portal{1};
    std::unique_ptr<QDBusConnection> portalBus;
    fs::path pictures = folder / "pictures";
    fs::path shots = fs::path(LIVE_SHOTS_DIR);
    QPoint origin;
    std::unique_ptr<testx::XTestClient> keyboard;
};
}  // namespace

namespace key {
constexpr uint8_t backspace = 22, q = 24, f = 41, x = 53, tab = 23, ret = 36;
}

TEST_F(ProgramLive, ThePagesLookAsTheirPicturesInDarkAndLight) {
    renderPictures();
    if (HasFatalFailure()) return;
    keyboard = std::make_unique<testx::XTestClient>(display);
    ASSERT_TRUE(keyboard->ok());
    launch();  // the portal prefers dark; the appearance setting follows the system
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Tavro Beta").has_value(); }, 10s))
        << "a launch by the user opens the window";
    pumpFor(1500ms);

    // Dark from the first picture on: the sidebar, the page and the stock widgets.
    const QImage homeDark = shot("home-dark");
    EXPECT_LT(live::differingShare(homeDark, picture("S10-home-dark.png")), 0.03);
    EXPECT_EQ(homeDark.pixel(100, 300) & 0xffffff, 0x16161Du) << "the dark sidebar";

    // Typed text and the placeholder in the search field.
    const QRect search(236, 192, 400, 22);
    EXPECT_GE(live::regionContrast(homeDark, search).best, 4.5) << "the placeholder";
    click({550, 203});
    type({key::x, key::q, key::x});
    const QImage typed = shot("home-dark-typed");
    EXPECT_GE(live::regionContrast(typed, search).best, 4.5) << "typed text";
    type({key::backspace, key::backspace, key::backspace});

    // Back to light: everything repaints at once, the sidebar too.
    setScheme(0, {100, 300}, 0xF3F3F7);
    const QImage homeLight = shot("home-light");
    EXPECT_LT(live::differingShare(homeLight, picture("S10-home.png")), 0.03);

    const std::pair<QPoint, const char*> pages[] = {
        {{100, 100}, "S12-dictionary"}, {{100, 134}, "S13-snippets"}, {{100, 168}, "S14-style"}};
    for (const auto& [item, name] : pages) {
        click(item);
        const QImage page = shot(std::string("live-") + name);
        EXPECT_LT(live::differingShare(page, picture(std::string(name) + ".png")), 0.03) << name;
    }

    // Settings, dark: the pickers, the scroll bar, the confirmation.
    setScheme(1, {100, 300}, 0x16161D);
    click({70, 594});
    shot("settings-dark");
    EXPECT_EQ(errors().find("QPainter"), std::string::npos);
}

