// The microphone and language pickers over a scratch settings file.
#include <QAccessible>
#include <QApplication>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>

#include <mutex>

#include "Quillet/Hub/LanguagePicker.h"
#include "Quillet/Hub/MicPicker.h"
#include "Quillet/Theme/Theme.h"
#include "RowsFixture.h"

namespace {

using rows::RowsTest;

QAction* item(LanguagePicker& picker, const QString& name) {
    for (QAction* a : picker.menu()->actions())
        if (a->text() == name) return a;
    return nullptr;
}

TEST_F(RowsTest, LanguagePickerTitlesInTableOrderAndStoresInPickingOrder) {
    LanguagePicker picker(prefs);
    EXPECT_EQ(picker.title(), "Detect automatically");
    EXPECT_EQ(picker.button()->accessibleName(), "Dictation languages");
    item(picker, "Japanese")->trigger();
    item(picker, "English")->trigger();
    EXPECT_EQ(prefs.languages(), (QStringList{"ja", "en"}));
    EXPECT_EQ(picker.title(), "English, Japanese");
    EXPECT_TRUE(item(picker, "English")->isChecked());
    EXPECT_FALSE(item(picker, "French")->isChecked());

    // Off removes every occurrence.
    prefs.setLanguages({"en", "fr", "en"});
    item(picker, "English")->trigger();
    EXPECT_EQ(prefs.languages(), QStringList{"fr"});

    // "Detect automatically" empties the list and unchecks every item.
    prefs.setLanguages({"de", "it"});
    item(picker, "Detect automatically")->trigger();
    EXPECT_TRUE(prefs.languages().isEmpty());
    EXPECT_EQ(picker.title(), "Detect automatically");
    for (QAction* a : picker.menu()->actions()) EXPECT_FALSE(a->isChecked()) << a->text().toStdString();

    // Codes outside the table are kept and never shown.
    prefs.setLanguages({"xx"});
    EXPECT_EQ(picker.title(), "");
    item(picker, "German")->trigger();
    EXPECT_EQ(prefs.languages(), (QStringList{"xx", "de"}));
    EXPECT_EQ(picker.title(), "German");
}

// Several languages take one opening: ticking one by click, Return or Space keeps the menu open, each tick
// stored at once, while "Detect automatically" closes it as any menu item does.
TEST_F(RowsTest, LanguageMenuStaysOpenWhileLanguagesAreTicked) {
    LanguagePicker picker(prefs);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    QMenu* menu = picker.menu();
    menu->popup(picker.mapToGlobal(QPoint(0, picker.height())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QAction* ja = item(picker, "Japanese");
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(ja).center());
    EXPECT_TRUE(menu->isVisible()) << "a click";
    menu->setActiveAction(item(picker, "English"));
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_TRUE(menu->isVisible()) << "Return";
    EXPECT_EQ(prefs.languages(), (QStringList{"ja", "en"}));
    menu->setActiveAction(ja);
    QTest::keyClick(menu, Qt::Key_Space);
    EXPECT_TRUE(menu->isVisible()) << "Space";
    EXPECT_EQ(prefs.languages(), (QStringList{"en"}));
    EXPECT_FALSE(ja->isChecked());
    EXPECT_EQ(picker.title(), "English");
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item(picker, "Detect automatically")).center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); })) << "Detect automatically leaves the menu open";
    EXPECT_TRUE(prefs.languages().isEmpty());
}

// The box of a language not ticked is outlined in the fields' outline colour on the menu, light and dark:
// the style's own outline, a shade darker than the window, was lost on the dark menu.
TEST_F(RowsTest, LanguageMenuBoxesAreOutlinedInBothAppearances) {
    for (const bool dark : {false, true}) {
        LanguagePicker picker(prefs);
        QMenu* menu = picker.menu();
        Theme::setWindowAppearance(menu, dark);
        menu->popup(QPoint(0, 0));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QImage image = menu->grab().toImage();
        const QRect row = menu->actionGeometry(item(picker, "French"));
        const QRgb outline = Theme::borderInput.resolve(dark).rgb();
        int outlined = 0;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x < row.left() + 32; ++x) {
                const QRgb c = image.pixel(x, y);
                outlined += std::abs(qRed(c) - qRed(outline)) + std::abs(qGreen(c) - qGreen(outline)) +
                                std::abs(qBlue(c) - qBlue(outline)) <= 12;
            }
        EXPECT_GE(outlined, 30) << (dark ? "dark" : "light") << ": the box's outline";
        menu->hide();
    }
}

TEST_F(RowsTest, LanguagePickerNoteFollowsPrivateModeAtOnce) {
    LanguagePicker picker(prefs);
    prefs.setPrivateMode(true);
    EXPECT_EQ(picker.note(), "In Private mode one language is used: the one you pick, or your system's own.");
    prefs.setPrivateMode(false);
    EXPECT_EQ(picker.note(), "Pick one for the best accuracy. With several, or none, the language is detected each time.");
}

TEST_F(RowsTest, LanguagePickerElidesALongTitleToItsWidth) {
    QStringList all;
    for (const auto& l : Prefs::allLanguages()) all << l.code;
    prefs.setLanguages(all);
    LanguagePicker picker(prefs);
    picker.show();
    EXPECT_EQ(picker.button()->height(), 30) << "as tall as the fields and the microphone picker";
    EXPECT_LE(picker.button()->width(), 320);
    EXPECT_TRUE(picker.button()->text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(picker.title().startsWith("English, Spanish, French"));
}

// The button is drawn as a closed combo box: its title, elided or not, ends before the arrow.
TEST_F(RowsTest, LanguagePickerTitleEndsBeforeItsArrow) {
    QStringList all;
    for (const auto& l : Prefs::allLanguages()) all << l.code;
    for (const QStringList& codes : {QStringList{}, QStringList{"en"}, all}) {
        prefs.setLanguages(codes);
        LanguagePicker picker(prefs);
        picker.show();
        QToolButton* button = picker.button();
        QStyleOptionComboBox o;
        o.initFrom(button);
        o.frame = true;
        o.currentText = button->text();
        const QRect field = button->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, button);
        const QRect arrow = button->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxArrow, button);
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), field.width()) << button->text().toStdString();
        EXPECT_LE(field.right(), arrow.left()) << button->text().toStdString();
        EXPECT_LE(button->width(), 320);
    }
}

// A sound server as the picker sees it: a list the test changes, read on a worker thread.
struct FakeMicrophones {
    std::mutex mutex;
    std::vector<audio::Source> list;
    int asked = 0;
    void set(std::vector<audio::Source> l) {
        std::lock_guard lock(mutex);
        list = std::move(l);
    }
    std::vector<audio::Source> operator()() {
        std::lock_guard lock(mutex);
        ++asked;
        return list;
    }
};

QStringList entries(const MicPicker& picker) {
    QStringList out;
    for (int i = 0; i < picker.count(); ++i) out << picker.itemText(i) + "=" + picker.itemData(i).toString();
    return out;
}

TEST_F(RowsTest, MicPickerListsTheInputsAndStoresThePick) {
    auto mics = std::make_shared<FakeMicrophones>();
    mics->set({{"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio", true}, {"usb-1", "USB Mic", false}});
    services.microphones = [mics] { return (*mics)(); };
    prefs.setMicID("usb-1");
    MicPicker picker(services);
    QSignalSpy listed(&picker, &MicPicker::devicesChanged);
    ASSERT_TRUE(listed.wait(5000));
    EXPECT_EQ(entries(picker),
              (QStringList{"System default=", "Built-in Audio=alsa_input.pci-0000_00_1f.3.analog-stereo", "USB Mic=usb-1"}));
    EXPECT_EQ(picker.currentIndex(), 2);
    // Read out as "Microphone" with the chosen input, which screen readers say only when it is in the name.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&picker);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::ComboBox);
    EXPECT_EQ(element->text(QAccessible::Name), "Microphone, USB Mic");
    EXPECT_EQ(element->text(QAccessible::Value), "USB Mic");

    QSignalSpy stored(&prefs, &Prefs::micIDChanged);
    picker.activated(0);  // what a pick in the pop-up emits
    EXPECT_EQ(prefs.micID(), "");
    picker.activated(1);
    EXPECT_EQ(prefs.micID(), "alsa_input.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(stored.count(), 2);

    // A stored microphone that is not plugged in selects nothing and stays stored.
    prefs.setMicID("gone");
    EXPECT_EQ(picker.currentIndex(), -1);
    EXPECT_EQ(prefs.micID(), "gone");
}

// The chosen input's name starts at the side its language reads from; the chevron stays at the right.
TEST_F(RowsTest, MicPickerShowsANameFromItsOwnSide) {
    struct Case {
        const char* name;
        bool atTheRight;
    } cases[] = {
        {"\u05E9\u05DE\u05E2 \u05DE\u05D5\u05D1\u05E0\u05D4", true},  // Hebrew
        {"\u0635\u0648\u062A \u062F\u0627\u062E\u0644\u064A", true},  // Arabic
        {"Built-in Audio", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mics = std::make_shared<FakeMicrophones>();
        mics->set({{"a", c.name, true}});
        services.microphones = [mics] { return (*mics)(); };
        prefs.setMicID("a");
        MicPicker picker(services);
        QSignalSpy listed(&picker, &MicPicker::devicesChanged);
        ASSERT_TRUE(listed.wait(5000));
        picker.resize(320, picker.sizeHint().height());
        const QImage picture = picker.grab().toImage();
        // The name's ink, between the outline and the chevron's room.
        int first = -1;
        for (int x = 4; x < picture.width() - 28 && first < 0; ++x)
            for (int y = 3; y < picture.height() - 3; ++y)
                if (qGray(picture.pixel(x, y)) < 160) {
                    first = x;
                    break;
                }
        ASSERT_GE(first, 0);
        EXPECT_EQ(first > picture.width() / 2, c.atTheRight) << "ink from x " << first << " of " << picture.width();
    }
}

// A wheel turned over the picker on its way down a page is left to the page (Qt hands an ignored wheel
// event from the pointer to the parents, the scroll area among them); only a focused picker changes.
TEST_F(RowsTest, MicPickerTakesTheWheelOnlyWhenFocused) {
    auto mics = std::make_shared<FakeMicrophones>();
    mics->set({{"a", "First", true}, {"b", "Second", false}});
    services.microphones = [mics] { return (*mics)(); };
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit;  // holds the focus, as the page's other controls do
    column->addWidget(field);
    auto* picker = new MicPicker(services);
    column->addWidget(picker);
    QSignalSpy listed(picker, &MicPicker::devicesChanged);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    ASSERT_TRUE(!listed.isEmpty() || listed.wait(5000));
    ASSERT_EQ(picker->count(), 3);
    ASSERT_EQ(picker->currentIndex(), 0);

    const auto wheel = [&] {
        const QPointF at = QPointF(picker->rect().center());
        QWheelEvent turn(at, picker->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &turn);
        return turn.isAccepted();
    };
    EXPECT_FALSE(wheel());
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(prefs.micID(), "");
    EXPECT_FALSE(picker->hasFocus());  // the wheel gives no focus either

    picker->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(wheel());
    EXPECT_EQ(picker->currentIndex(), 1);
}

TEST_F(RowsTest, MicPickerShowsAMicrophonePluggedInWhileItIsOnScreen) {
    auto mics = std::make_shared<FakeMicrophones>();
    mics->set({{"int", "Built-in Audio", true}});
    services.microphones = [mics] { return (*mics)(); };
    MicPicker picker(services);
    picker.show();
    QSignalSpy listed(&picker, &MicPicker::devicesChanged);
    ASSERT_TRUE(listed.wait(5000));
    EXPECT_EQ(picker.count(), 2);
    EXPECT_EQ(picker.currentIndex(), 0);  // "" is System default

    mics->set({{"int", "Built-in Audio", true}, {"usb-2", "Headset", false}});
    ASSERT_TRUE(listed.wait(5000));  // within the next second's re-read
    EXPECT_EQ(picker.itemText(2), "Headset");
    EXPECT_EQ(picker.currentIndex(), 0);

    // Off screen it stops asking.
    picker.hide();
    QTest::qWait(100);
    const int asked = [&] { std::lock_guard lock(mics->mutex); return mics->asked; }();
    QTest::qWait(1500);
    std::lock_guard lock(mics->mutex);
    EXPECT_EQ(mics->asked, asked);
}

}  // namespace
