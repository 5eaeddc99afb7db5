// The program people run looks as its pictures: the live window on the desktop fixture, taken through the
// X server, against the renders of --screens of the same views, and the contrast of what a user reads in it.
#include "ProgramDesktop.h"

#include <QDBusConnection>

#include <algorithm>
#include <vector>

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

    // The window the window manager has made active (_NET_ACTIVE_WINDOW), 0 when none.
    unsigned long activeWindow() const {
        QProcess xprop;
        xprop.start("xprop", {"-display", QString::fromStdString(display), "-root", "_NET_ACTIVE_WINDOW"});
        xprop.waitForFinished(testwait::kHangBoundMs);
        const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
        bool ok = false;
        const unsigned long id = out.section(QLatin1Char('#'), 1).trimmed().section(QLatin1Char(','), 0, 0).toULong(&ok, 16);
        return ok ? id : 0;
    }
    bool rootHas(const char* property) const {
        QProcess xprop;
        xprop.start("xprop", {"-display", QString::fromStdString(display), "-root", property});
        xprop.waitForFinished(testwait::kHangBoundMs);
        return xprop.readAllStandardOutput().contains("window id");
    }

    // Renders every picture of --screens into `pictures`, on the data folder the live program then starts
    // from and the settings it reads (the mode keeps its own copy), so both show the same history.
    void renderPictures() {
        QProcess screens;
        QProcessEnvironment env = environment();
        screens.setProcessEnvironment(env);
        screens.start(QUILLET_PROGRAM, {"--screens", QString::fromStdString(pictures.string())});
        ASSERT_TRUE(screens.waitForStarted(testwait::kHangBoundMs));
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
    // The render `name` of --screens, kept beside the live pictures for a look.
    QImage picture(const std::string& name) const {
        QImage image = QImage(QString::fromStdString((pictures / name).string())).convertToFormat(QImage::Format_RGB32);
        image.save(QString::fromStdString((shots / ("render-" + name)).string()));
        return image;
    }
    // How far the live picture is from the render of the same view (see live::differingShare).
    double fromPicture(const QImage& live, const std::string& name) const {
        const double share = live::differingShare(live, picture(name));
        std::cerr << name << ": " << share << " of what shows differs from the render\n";
        return share;
    }
    // Like fromPicture, for a view a click has just asked for: shoots again until the window shows the render
    // or only a hang would take longer, since a busy machine may paint the new view later than the next
    // picture is taken.
    double settledFromPicture(const std::string& shotName, const std::string& name) {
        const QImage render = picture(name);
        double share = 1;
        pumpUntil([&] { return (share = live::differingShare(shot(shotName), render)) < 0.05; });
        std::cerr << name << ": " << share << " of what shows differs from the render\n";
        return share;
    }
    // Changes the desktop's colour scheme and waits until the window shows it at `probe` (a point of the
    // window whose colour tells the two apart).
    void setScheme(uint scheme, QPoint probe, QRgb expected) {
        ASSERT_TRUE(portal.setScheme(scheme));
        EXPECT_TRUE(pumpUntil(
            [&] {
                const QImage image = live::grabScreen(QRect(origin + probe, QSize(1, 1)));
                return !image.isNull() && (image.pixel(0, 0) | 0xff000000u) == (expected | 0xff000000u);
            }))
            << "the window never took colour scheme " << scheme;
    }
    void click(QPoint at, uint8_t button = 1) {
        client->click(origin.x() + at.x(), origin.y() + at.y(), button);
        client->sync();
    }
    // Clicks until the window shows `expected` at `probe` (a sidebar entry turning selected, say).
    void clickUntil(QPoint at, QPoint probe, QRgb expected) {
        const auto shows = [&] {
            const QImage image = live::grabScreen(QRect(origin + probe, QSize(1, 1)));
            return !image.isNull() && (image.pixel(0, 0) & 0xffffff) == (expected & 0xffffff);
        };
        for (int attempt = 0; attempt < 3 && !shows(); ++attempt) {
            click(at);
            pumpUntil(shows, 2s);  // a click the window was not ready for is made again
        }
        EXPECT_TRUE(pumpUntil(shows)) << "the click at " << at.x() << "," << at.y() << " changed nothing";
    }
    void wheelDown(QPoint at, int steps) {
        for (int i = 0; i < steps; ++i) click(at, 5);
    }
    // Starts the program and waits for its main window, painted.
    void launchWindow() {
        launch();
        ASSERT_TRUE(launched()) << errors();
        ASSERT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Tavro Beta").has_value(); }))
            << "a launch by the user opens the window";
        pumpFor(1500ms);
    }
    // What the program wrote on stderr is free of Qt's painting and platform warnings.
    void expectCleanErrors() {
        const std::string err = errors();
        for (const char* noise : {"QPainter", "propagateSizeHints", "QWidget", "QLayout"})
            EXPECT_EQ(err.find(noise), std::string::npos) << err;
    }
    void type(std::initializer_list<uint8_t> keys) {
        for (const uint8_t k : keys) client->tap(k);
        client->sync();
    }

    testbus::SettingsPortal portal{1};
    std::unique_ptr<QDBusConnection> portalBus;
    fs::path pictures = folder / "pictures";
    fs::path shots = fs::path(LIVE_SHOTS_DIR);
    QPoint origin;
};
}  // namespace

namespace key {
constexpr uint8_t backspace = 22, q = 24, f = 41, x = 53, n = 57, tab = 23, ret = 36, escape = 9, down = 116;
}

TEST_F(ProgramLive, ThePagesLookAsTheirPicturesInDarkAndLight) {
    settings("onboarded=true\n");
    renderPictures();
    if (HasFatalFailure()) return;
    launchWindow();  // the portal prefers dark; the appearance setting follows the system
    if (HasFatalFailure()) return;

    // Dark from the first picture on: the sidebar, the page and the stock widgets.
    const QImage homeDark = shot("home-dark");
    EXPECT_LT(fromPicture(homeDark, "S10-home-dark.png"), 0.05);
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
    EXPECT_LT(fromPicture(homeLight, "S10-home.png"), 0.05);

    const std::pair<QPoint, const char*> pages[] = {
        {{100, 100}, "S12-dictionary"}, {{100, 134}, "S13-snippets"}, {{100, 168}, "S14-style"}};
    for (const auto& [item, name] : pages) {
        click(item);
        EXPECT_LT(settledFromPicture(std::string("live-") + name, std::string(name) + ".png"), 0.05);
    }

    // Settings, dark: the pickers, the scroll bar, the menus, the confirmation.
    setScheme(1, {100, 300}, 0x16161D);
    clickUntil({70, 594}, {180, 594}, 0x25253A);  // Settings, selected

    // Appearance "Light" repaints the whole window at once, the sidebar and the page's stock widgets too.
    clickUntil({335, 458}, {100, 300}, 0xF3F3F7);
    const QImage forcedLight = shot("settings-light");
    EXPECT_EQ(forcedLight.pixel(560, 10) & 0xffffff, 0xFBFBFDu) << "the page";
    EXPECT_GT(qGray(live::regionContrast(forcedLight, QRect(906, 0, 14, 620)).background), 192) << "the scroll bar";
    clickUntil({770, 465}, {100, 300}, 0x16161D);  // Match system: dark again, as the portal says
    const auto readable = [](const QImage& image, QRect area, const char* what) {
        const live::RegionContrast r = live::regionContrast(image, area);
        std::cerr << what << ": " << r.best << ":1 on " << std::hex << r.background << std::dec << "\n";
        EXPECT_GE(r.best, 4.5) << what;
        EXPECT_LT(qGray(r.background), 64) << what << " on a light background";
        return r;
    };
    // What a click opened over the window: it changed the picture there.
    const auto opened = [](const QImage& before, const QImage& after, QRect area, const char* what) {
        EXPECT_GT(live::differingShare(after.copy(area), before.copy(area)), 0.2) << what << " never opened";
    };
    wheelDown({550, 300}, 12);  // down to the pickers
    pumpFor(500ms);
    const QImage pickers = shot("settings-dark");
    readable(pickers, QRect(906, 0, 14, 620), "the scroll bar");
    const QRect microphone(234, 64, 316, 26), language(234, 163, 150, 18);
    // The microphone picker is drawn as the fields are: its outline on the page's colour.
    readable(pickers, microphone, "the microphone picker");
    EXPECT_NE(pickers.pixel(232, 76) & 0xffffff, 0x0F0F14u) << "no picker's outline there";
    // The languages button is drawn as the microphone picker is: readable, its outline the same colour.
    readable(pickers, language, "the language button");
    EXPECT_NE(pickers.pixel(232, 174) & 0xffffff, 0x0F0F14u) << "no button's outline there";
    EXPECT_EQ(pickers.pixel(232, 174) & 0xffffff, pickers.pixel(232, 76) & 0xffffff) << "the two pickers look unlike";

    // The language menu, dark and then light: its names readable, the boxes of the languages not ticked
    // (a strip down the menu's leading edge, where they stand) at 3:1 or more against it, and it stays
    // open while two languages are ticked from the keyboard. The click that opens it ticks nothing, though
    // the menu, taller than the room below the button, opens under the pointer.
    const QRect items(language.left(), language.bottom() + 4, 150, 200), boxes(language.left() + 4, language.bottom() + 4, 16, 200);
    const auto window = [&] { return live::grabScreen(QRect(origin, QSize(920, 620))); };
    const auto showsMenu = [&](const QImage& closed, QImage& now) {
        return live::differingShare((now = window()).copy(items), closed.copy(items)) > 0.2;
    };
    const std::filesystem::path conf = folder / "config" / "Quillet" / "Quillet.conf";
    for (const bool dark : {true, false}) {
        const std::string look = dark ? "dark" : "light";
        if (!dark) setScheme(0, {100, 300}, 0xF3F3F7);
        const QImage closed = shot("settings-languages-closed-" + look);
        click(language.center());
        QImage menu;
        EXPECT_TRUE(pumpUntil([&] { return showsMenu(closed, menu); })) << look << ": the language menu never opened";
        menu.save(QString::fromStdString((shots / ("settings-" + look + "-languages.png")).string()));
        if (dark) readable(menu, items, "the language menu");
        const live::RegionContrast box = live::regionContrast(menu, boxes);
        std::cerr << look << " language boxes: " << box.best << ":1 on " << std::hex << box.background << std::dec << "\n";
        EXPECT_GE(box.best, 3.0) << look << ": the boxes of the languages not ticked";
        // The menu opens with no item active: Down comes to "Detect automatically" first.
        type({key::down, key::down, key::ret, key::down, key::ret});  // English, then Spanish
        EXPECT_TRUE(pumpUntil([&] { return readFile(conf).find("languages=en, es") != std::string::npos; }))
            << readFile(conf);
        QImage ticked;
        EXPECT_TRUE(showsMenu(closed, ticked)) << look << ": the menu closed as a language was ticked";
        ticked.save(QString::fromStdString((shots / ("settings-" + look + "-languages-ticked.png")).string()));
        type({key::escape});
        EXPECT_TRUE(pumpUntil([&] { return live::differingShare(window(), closed) > 0 && !showsMenu(closed, ticked); }))
            << "the button's title never named the languages";
        // Detect automatically clears them and closes the menu, for the next round.
        click(language.center());
        pumpUntil([&] { return showsMenu(closed, menu); });
        type({key::down, key::ret});
        EXPECT_TRUE(pumpUntil([&] { return live::differingShare(window(), closed) == 0; }))
            << "Detect automatically left the menu open or a language ticked";
    }
    setScheme(1, {100, 300}, 0x16161D);

    wheelDown({550, 300}, 40);  // the end of the page
    pumpFor(500ms);
    const QImage end = shot("settings-dark-end");
    click({300, 404});  // Delete all history…
    pumpFor(800ms);
    const QImage confirm = live::grabScreen(QRect(origin, QSize(920, 620)));
    confirm.save(QString::fromStdString((shots / "settings-dark-delete-all.png").string()));
    const QRect dialog(260, 200, 400, 200);
    opened(end, confirm, dialog, "the delete-all confirmation");
    readable(confirm, dialog, "the delete-all confirmation");
    type({key::escape});  // cancels: nothing is deleted

    clickUntil({100, 100}, {180, 100}, 0x25253A);  // Dictionary
    const QImage words = shot("dictionary-dark");
    click({845, 43});  // Add word
    std::optional<unsigned long> sheetWindow;
    ASSERT_TRUE(pumpUntil([&] { return (sheetWindow = live::windowNamed(display, "Add a word")).has_value(); }));
    EXPECT_TRUE(pumpUntil([&] { return activeWindow() == *sheetWindow; })) << "the sheet never took the keyboard";
    pumpFor(500ms);
    const auto sheetArea = live::geometry(display, *sheetWindow);
    ASSERT_TRUE(sheetArea);
    const QImage empty = live::grabScreen(*sheetArea);
    empty.save(QString::fromStdString((shots / "dictionary-dark-new-word-empty.png").string()));
    readable(empty, empty.rect(), "the new word's sheet");
    type({key::x, key::q, key::x});
    QImage typedWord;
    pumpUntil(
        [&] {
            typedWord = live::grabScreen(*sheetArea);
            return live::differingShare(typedWord, empty) > 0.02;
        });
    typedWord.save(QString::fromStdString((shots / "dictionary-dark-new-word.png").string()));
    // Typing takes the placeholder away and shows the word: each of them readable.
    const auto report = [](const live::RegionContrast& r, const char* what) {
        std::cerr << what << ": " << r.best << ":1 on " << std::hex << r.background << std::dec << "\n";
        EXPECT_GE(r.best, 4.5) << what;
        EXPECT_LT(qGray(r.background), 64) << what << " on a light background";
    };
    report(live::changeContrast(empty, typedWord), "the new word's placeholder");
    report(live::changeContrast(typedWord, empty), "the new word as typed");
    type({key::escape});
    expectCleanErrors();
}

TEST_F(ProgramLive, OnboardingLooksAsItsPicturesStepByStep) {
    settings("privateMode=true\n");
    renderPictures();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(portal.setScheme(0));  // light, as the pictures
    launchWindow();
    if (HasFatalFailure()) return;
    // Each step as its picture, Continue after each. With Private chosen and both permissions granted, the
    // flow passes over the steps that need nothing.
    const char* steps[] = {"keys", "permissions", "mic", "shortcut", "languages", "practice"};
    int turn = 0;
    const auto step = [&] {
        const QImage image = shot("onboarding-" + std::to_string(turn++));
        std::pair<double, int> best{2, -1};
        for (int n = 0; n < 6; ++n)
            best = std::min(best, {live::differingShare(image, picture("S0" + std::to_string(n + 2) + "-onboarding-" +
                                                                     steps[n] + ".png")),
                                   n});
        std::cerr << "picture " << turn - 1 << ": step " << best.second + 1 << ", " << best.first << " differs\n";
        return best.first < 0.05 ? best.second : -1;
    };
    std::vector<int> seen = {step()};
    while (seen.size() < 8 && seen.back() >= 0 && seen.back() < 5) {
        click({750, 581});  // Continue
        int now = seen.back();
        pumpUntil([&] { return (now = step()) != seen.back(); });
        seen.push_back(now);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0) << "a step unlike its picture";
    EXPECT_EQ(seen.front(), 0) << "the first step first";
    for (const int n : {3, 4, 5}) EXPECT_NE(std::find(seen.begin(), seen.end(), n), seen.end()) << "step " << n + 1;
    click({750, 581});  // Skip and finish
    EXPECT_LT(settledFromPicture("after-onboarding", "S10-home.png"), 0.05) << "finished: Home";
    expectCleanErrors();
}

