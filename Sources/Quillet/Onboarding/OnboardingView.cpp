#include "Quillet/Onboarding/OnboardingView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Quillet/Hub/CloudSetup.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/CustomShortcutsPanel.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/LanguagePicker.h"
#include "Quillet/Hub/MicPicker.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Hub/PrivacyChoice.h"
#include "Quillet/Hub/ReleaseBadge.h"
#include "Quillet/Hub/ShortcutRow.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Onboarding/MicTest.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/BrandMark.h"
#include "Quillet/Primitives/CentredLayout.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/StageBadge.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/TextArea.h"
#include "Quillet/Recorder/IRecorder.h"

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

struct StepText {
    const char* title;
    const char* subtitle;
};

constexpr StepText stepTexts[] = {
    {"Choose how it works",
     "Private keeps everything on this computer. Cloud is a little faster and tidies text more cleverly, but needs "
     "two accounts. You can switch any time in Settings."},
    // No prompt on Linux: the rows show what is missing and how to put it right.
    {"Two permissions", "Tavro needs both of these. Nothing is recorded unless you're holding your shortcut."},
    {"Check your microphone", "Say a few words. The bars should move."},
    {"Pick your shortcut", "Hold it down while you talk. Click a shortcut to change it."},
    {"What will you speak?", "One language is the most accurate. You can change this any time."},
    {"Try it", "Click in the box, hold your shortcut, say a sentence, and let go."},
};

// Where no key can be held (the desktop runs the shortcuts from its own settings, on a press only): the
// steps that speak of holding one.
constexpr StepText pressStepTexts[] = {
    {"Choose how it works", nullptr},
    {"Two permissions", "Tavro needs both of these. Nothing is recorded until you press your shortcut."},
    {"Check your microphone", nullptr},
    {"Pick your shortcut",
     "GNOME can't hold a key for Tavro: press your shortcut once to start talking and again to paste. Add it to "
     "GNOME's settings here."},
    {"What will you speak?", nullptr},
    {"Try it", "Click in the box, press your shortcut, say a sentence, and press it again."},
};

// A column at most 640 wide plus the margins, centred in `owner`, which it fills in height.
QWidget* centredColumn(QWidget* owner) {
    auto* centring = new CentredLayout(owner, 640 + 2 * 48);
    auto* flow = new QWidget(owner);
    centring->addWidget(flow);
    return flow;
}

// A scroll area whose content stays centred in its whole width: while the vertical scroll bar shows, a
// blank margin as wide lies on the other side, so a step with a scroll bar and one without put the column
// (and the footer under it) in the same place.
class BalancedScrollArea : public QScrollArea {
public:
    explicit BalancedScrollArea(QWidget* parent) : QScrollArea(parent) { verticalScrollBar()->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == verticalScrollBar() && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            setViewportMargins(event->type() == QEvent::Show ? verticalScrollBar()->sizeHint().width() : 0, 0, 0, 0);
        return QScrollArea::eventFilter(watched, event);
    }
};

// The margin above the column and below the footer: 48, or 20 in a window too short for the first step's
// choice and the invite code's field to show at once under a full margin (920 x 620, the first size).
int verticalMargin(int height) { return height < 720 ? 20 : 48; }

QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

}  // namespace

OnboardingView::OnboardingView(HubServices& services, QWidget* parent) : OnboardingView(services, 0, parent) {}

OnboardingView::OnboardingView(HubServices& services, int step, QWidget* parent)
    : QWidget(parent), services_(services), step_(step) {
    // The flow is centred in the window, at most 640 wide, with a 48-point margin. Everything above the
    // footer scrolls as one, with the scroll bar at the window's edge, when a step is taller than the
    // window (the cloud setup); the footer stays at the bottom. No layout minimum makes the window grow.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new BalancedScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setMinimumHeight(0);
    auto* sheet = new QWidget;
    QWidget* flow = centredColumn(sheet);
    scroll_->setWidget(sheet);
    // The window's background shows through (the scroll area would fill with the palette's colour).
    sheet->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_, 1);
    // Every change of the page's or the window's height changes the scroll range; the range is what a reveal
    // needs settled (a resize of the page arrives before the scroll area has updated it).
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &OnboardingView::reveal);
    connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { revealPending_ = false; });

    auto* stack = new QVBoxLayout(flow);
    stack->setContentsMargins(48, 48, 48, 24);
    stack->setSpacing(24);
    stack_ = stack;

    auto* header = new QWidget(flow);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    headerRow->addWidget(new BrandMark(32, header), 0, Qt::AlignVCenter);
    headerRow->addWidget(new Text(qs(appName), Theme::lg(), Theme::text, header), 0, Qt::AlignVCenter);
    headerRow->addWidget(releaseBadge(header), 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    header->setAccessibleName(qs(appFullName()));
    Kit::setAccessible(header, QAccessible::StaticText, Kit::AccessibleShape::combined);
    stack->addWidget(header);

    counter_ = new Text({}, Theme::xs(), Theme::textMuted, flow);
    stack->addWidget(counter_);
    // The step's page goes here (index 2).
    stack->addStretch(1);

    auto* footerBox = new QWidget(this);
    QWidget* footerFlow = centredColumn(footerBox);
    auto* footer = new QHBoxLayout(footerFlow);
    footer->setContentsMargins(48, 0, 48, 48);
    footer_ = footer;
    outer->addWidget(footerBox);
    back_ = new AppButton(QStringLiteral("Back"), AppButtonStyle::Variant::ghost, footerFlow);
    connect(back_, &QPushButton::clicked, this, [this] { setStep(step_ - 1); });
    footer->addWidget(back_);
    footer->addStretch(1);
    blockerText_ = new Text({}, Theme::xs(), Theme::textMuted, footerFlow);
    footer->addWidget(blockerText_);
    main_ = new AppButton(QStringLiteral("Continue"), AppButtonStyle::Variant::primary, footerFlow);
    main_->setDefault(true);
    connect(main_, &QPushButton::clicked, this, &OnboardingView::advance);
    footer->addWidget(main_);

    Prefs& prefs = services_.prefs;
    connect(&prefs, &Prefs::privateModeChanged, this, [this] {
        syncCloudSetup();
        sync();
    });
    connect(&prefs, &Prefs::cloudSourceChanged, this, [this] {
        sync();
        revealCloudSetup();  // the other source's fields came in
    });
    const auto syncPracticeCaps = [this] {
        if (practiceCaps_) practiceCaps_->setKeys(practiceKeys());
    };
    connect(&prefs, &Prefs::pttChanged, this, syncPracticeCaps);
    connect(services_.dictation.get(), &DictationFacade::boundKeysChanged, this, syncPracticeCaps);
    if (CustomShortcuts* custom = services_.customShortcuts.get())
        connect(custom, &CustomShortcuts::changed, this, syncPracticeCaps);

    if (PermissionProbe* probe = services_.permissions.get()) {
        connect(probe, &PermissionProbe::changed, this, [this] {
            refresh();
            if (skipPending_) skipIfReady();
            sync();
        });
    }

    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] {
        refresh();
        sync();
    });
    tick_.start();

    refresh();
    buildStep();
}

OnboardingView::~OnboardingView() {
    // The step's content first, so the microphone test cancels before its folder goes.
    delete page_.data();
}

bool OnboardingView::cloudReady() const {
    return services_.prefs.cloudSource() == CloudSource::hosted ? hasInvite_ : hasKeys_;
}

std::optional<QString> OnboardingView::blocker() const {
    const Prefs& prefs = services_.prefs;
    if (step_ == 0 && !prefs.privateMode() && !cloudReady())
        return prefs.cloudSource() == CloudSource::hosted ? QStringLiteral("Enter your invite code, or choose Private.")
                                                          : QStringLiteral("Save both keys, or choose Private.");
    if (step_ == 1 && !granted_) return QStringLiteral("Allow both to continue.");
    return std::nullopt;
}

void OnboardingView::refresh() {
    // Only presence matters; a keychain that cannot be read counts as empty.
    const auto has = [this](const char* account) { return services_.keychainGet(account).has_value(); };
    hasKeys_ = has("groq") && has("anthropic");
    hasInvite_ = has("invite");
    if (PermissionProbe* probe = services_.permissions.get()) {
        // As the rows show it: the keyboard row's warning holds the step until what it asks for is done.
        granted_ = probe->microphone().granted &&
                   PermissionRows::keyboardState(probe->keyboard(), services_.waylandPaster).look !=
                       PermissionRows::KeyboardState::Look::warning;
        probe->refresh();  // answers from its cache; the next tick sees what it finds
    } else {
        granted_ = false;
    }
}

void OnboardingView::resizeEvent(QResizeEvent* event) {
    const int margin = verticalMargin(height());
    stack_->setContentsMargins(48, margin, 48, 24);
    footer_->setContentsMargins(48, 0, 48, margin);
    QWidget::resizeEvent(event);
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reveal();
    if (event->spontaneous() || !firstShow_) return;
    firstShow_ = false;
    refresh();
    skipIfReady();
    sync();
}

// Everything in place already: straight to the microphone test. The permissions are asked in the
// background, so with no answer yet the decision waits for the first one.
void OnboardingView::skipIfReady() {
    skipPending_ = false;
    if (step_ != 0) return;
    PermissionProbe* probe = services_.permissions.get();
    if (probe && !probe->known()) {
        skipPending_ = true;
        return;
    }
    if ((cloudReady() || services_.prefs.privateMode()) && granted_) setStep(2);
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    // What focused children leave unconsumed arrives here: Return in the practice editor stays a line break.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        if (main_->isEnabled()) main_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OnboardingView::advance() {
    if (blocker()) return;
    if (step_ >= last) {
        services_.prefs.setOnboarded(true);
        return;
    }
    setStep(step_ + 1);
}

void OnboardingView::setStep(int step) {
    skipPending_ = false;  // the user has moved on
    if (step == step_ || step < 0) return;
    step_ = step;
    buildStep();
}

void OnboardingView::sync() {
    const int shown = std::clamp(step_, 0, last);
    counter_->setText(QStringLiteral("STEP %1 OF %2").arg(shown + 1).arg(last + 1));
    back_->setVisible(step_ >= 1);
    const std::optional<QString> why = blocker();
    blockerText_->setText(why.value_or(QString()));
    blockerText_->setVisible(why.has_value());
    main_->setEnabled(!why);
    if (step_ < last) main_->setText(QStringLiteral("Continue"));
    else main_->setText(practice_.isEmpty() ? QStringLiteral("Skip and finish") : QStringLiteral("Finish"));
    main_->updateGeometry();
}

void OnboardingView::buildStep() {
    if (QWidget* old = page_.data()) {
        stack_->removeWidget(old);
        old->hide();  // a microphone test stops now, not when the deletion comes round
        old->deleteLater();
    }
    privacyColumn_ = nullptr;
    cloudSetup_ = nullptr;
    const int shown = std::clamp(step_, 0, last);
    QWidget* content = nullptr;
    switch (step_) {
    case 0: content = privacyContent(); break;
    case 1: content = new PermissionRows(services_); break;
    case 2: content = micTestContent(); break;
    case 3: content = shortcutContent(); break;
    case 4: content = new LanguagePicker(services_.prefs); break;
    default: content = practiceContent(); break;  // any other step shows the last one
    }
    content_ = content;
    const char* subtitle = stepTexts[shown].subtitle;
    if (services_.customShortcuts && pressStepTexts[shown].subtitle) subtitle = pressStepTexts[shown].subtitle;
    QWidget* page = stepPage(QString::fromUtf8(stepTexts[shown].title), QString::fromUtf8(subtitle), content);
    stack_->insertWidget(2, page);
    page->show();
    page_ = page;
    scroll_->verticalScrollBar()->setValue(0);
    if (step_ == 0) {
        syncCloudSetup();
        revealCloudSetup();
    }
    sync();
}

QWidget* OnboardingView::stepPage(const QString& title, const QString& subtitle, QWidget* content) {
    auto* page = new QWidget;
    auto* layout = column(page, 16);
    auto* heading = new Text(title, Theme::xl(), Theme::text, page);
    heading->setHeading(true);
    layout->addWidget(heading);
    auto* detail = new Text(subtitle, Theme::base(), Theme::textMuted, page);
    detail->setWrap(true);
    layout->addWidget(detail);
    content->setParent(page);
    layout->addWidget(content);
    return page;
}

QWidget* OnboardingView::privacyContent() {
    auto* box = new QWidget;
    privacyColumn_ = column(box, 16);
    privacyColumn_->addWidget(new PrivacyChoice(services_, std::nullopt, box));
    return box;
}

// The cloud setup is there only while Cloud is chosen; it comes and goes as the choice changes.
void OnboardingView::syncCloudSetup() {
    if (step_ != 0 || !privacyColumn_) return;
    const bool wanted = !services_.prefs.privateMode();
    if (wanted && !cloudSetup_) {
        auto* setup = new CloudSetup(services_, privacyColumn_->parentWidget());
        connect(setup, &CloudSetup::accountSaved, this, &OnboardingView::accountSaved);
        cloudSetup_ = setup;
        privacyColumn_->addWidget(cloudSetup_);
        revealCloudSetup();
    } else if (!wanted && cloudSetup_) {
        privacyColumn_->removeWidget(cloudSetup_);
        cloudSetup_->hide();
        cloudSetup_->deleteLater();
        cloudSetup_ = nullptr;
    }
}

// The cloud setup took a code or keys: the button may enable now rather than at the next tick, and the
// focus, which the form's own button kept until then, goes on to what there is to do next: Continue, or
// the field of a key still missing. Only while the focus is still in the form.
void OnboardingView::accountSaved() {
    refresh();
    sync();
    QWidget* focus = QApplication::focusWidget();
    if (!cloudSetup_ || (focus && !cloudSetup_->isAncestorOf(focus))) return;
    if (main_->isEnabled()) {
        main_->setFocus(Qt::OtherFocusReason);
    } else if (AppField* missing = cloudSetup_->missingField()) {
        missing->lineEdit()->setFocus(Qt::OtherFocusReason);
    }
}

// While the first step waits for the cloud account, the fields it asks for are kept in view (at the
// window's first size the key fields end below the fold): from the moment the setup appears or its source
// changes, at every change of the page's or the window's size, until the user scrolls, the step is left or
// the account is ready. Never on the timer, which would fight the user's own scrolling. What fits under
// the header leaves the step at its top.
void OnboardingView::revealCloudSetup() {
    revealPending_ = true;
    reveal();
}

void OnboardingView::reveal() {
    if (!revealPending_) return;
    if (step_ != 0 || !cloudSetup_ || !blocker()) {
        revealPending_ = false;
        return;
    }
    if (!isVisible()) return;
    QWidget* sheet = scroll_->widget();
    const int bottom = cloudSetup_->mapTo(sheet, QPoint(0, cloudSetup_->height())).y() + 8;
    const int needed = bottom - scroll_->viewport()->height();
    // Past the brand header at least, so it is not left cut in half at the top edge.
    const int pastHeader = counter_->mapTo(sheet, QPoint(0, 0)).y() - 12;
    scroll_->verticalScrollBar()->setValue(needed <= 0 ? 0 : std::max(needed, pastHeader));
}

QWidget* OnboardingView::micTestContent() {
    if (!micFolder_) micFolder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavro-mic-XXXXXX"));
    std::filesystem::path url;
    if (micFolder_->isValid()) url = std::filesystem::path(micFolder_->path().toStdString()) / "mic-test.m4a";
    return new MicTest(services_.makeRecorder(), services_.prefs, url, new MicPicker(services_));
}

QWidget* OnboardingView::shortcutContent() {
    auto* box = new QWidget;
    auto* layout = column(box, 12);
    // No fn banner here: its advice is about a macOS keyboard setting with no counterpart on Linux.
    if (CustomShortcuts* custom = services_.customShortcuts.get()) {
        layout->addWidget(new ShortcutRow(services_, ShortcutRow::Slot::handsFree, QStringLiteral("Hands-free"),
                                          QStringLiteral("Press once to start, again to paste."), box));
        layout->addWidget(new CustomShortcutsPanel(*custom, box));
        return box;
    }
    layout->addWidget(new ShortcutRow(services_, ShortcutRow::Slot::ptt, QStringLiteral("Hold to dictate"),
                                      QStringLiteral("Press it twice quickly to go hands-free."), box));
    return box;
}

QStringList OnboardingView::practiceKeys() const {
    // Where no key can be held, hands-free is what the user practises.
    return services_.keysShown(services_.customShortcuts ? keys::ShortcutAction::handsFree
                                                         : keys::ShortcutAction::pushToTalk);
}

QWidget* OnboardingView::practiceContent() {
    auto* box = new QWidget;
    auto* layout = column(box, 12);

    auto* frame = new TextArea(10, 8, Theme::base(), box);
    frame->setFixedHeight(140);
    QPlainTextEdit* editor = frame->editor();
    editor->setAccessibleName(QStringLiteral("Practice area"));
    editor->setTabChangesFocus(true);  // Tab leaves it, as in every other field; a pasted tab still goes in
    editor->setPlainText(practice_);
    connect(editor, &QPlainTextEdit::textChanged, this, [this, editor] {
        practice_ = editor->toPlainText();
        sync();
    });
    layout->addWidget(frame);

    auto* hint = new QWidget(box);
    auto* row = new QHBoxLayout(hint);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const CustomShortcuts* custom = services_.customShortcuts.get();
    row->addWidget(new Text(custom ? QStringLiteral("Press") : QStringLiteral("Hold"), Theme::sm(), Theme::textMuted, hint));
    practiceCaps_ = new KeyCaps(practiceKeys(), false, hint);
    row->addWidget(practiceCaps_);
    row->addWidget(new Text(custom ? QStringLiteral("and speak, then press it again.") : QStringLiteral("and speak."),
                            Theme::sm(), Theme::textMuted, hint));
    row->addStretch(1);
    layout->addWidget(hint);
    return box;
}
