#pragma once
// The first-run flow, shown by the main window instead of its pages until the "onboarded" setting is
// true. Six steps: where speech goes (and the cloud account), the two permissions, the microphone test,
// the push-to-talk shortcut (hands-free, added to the desktop's settings, where no key can be held), the
// dictation languages, and a practice box. "Finish" (or "Skip and
// finish") on the last step sets "onboarded"; there is no other way out.
//
//   auto* flow = new OnboardingView(services, parent);        // step 0
//   OnboardingView rendered(services, 4);                    // the screens mode, at a given step
//
// The main button is held back on step 0 until Private is chosen or the chosen cloud source is set up,
// and on step 1 until both permissions are granted; its reason shows beside it. Keys, invite code and
// permissions are read again every second while the flow exists, so the button enables a moment after
// the user saves a key or grants access. A flow shown at step 0 with everything already in place opens
// at the microphone test. Leaving a step deletes its content, so the microphone test stops recording.
//
// The flow opens at the top of its step. On the first step, while the footer asks for the invite code or
// the keys, their fields and button are kept in view (scrolling the brand header wholly out when they
// cannot all show under it); once a code or the keys are saved, the focus goes on to Continue. The column
// stays in one place whether a step has a scroll bar or not.

#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class AppButton;
class CloudSetup;
class KeyCaps;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;
class Text;
struct HubServices;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int last = 5;  // the last step's index; the counter shows last + 1 steps

    explicit OnboardingView(HubServices& services, QWidget* parent = nullptr);
    OnboardingView(HubServices& services, int step, QWidget* parent = nullptr);
    ~OnboardingView() override;

    int step() const { return step_; }
    // Why the main button is disabled on this step; none when it is enabled.
    std::optional<QString> blocker() const;
    AppButton* mainButton() const { return main_; }
    AppButton* backButton() const { return back_; }
    // The content of the step on show (under its title and subtitle).
    QWidget* stepContent() const { return content_; }
    // Re-reads the keychain and the permissions, as the flow's timer does every second.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool cloudReady() const;
    void setStep(int step);
    void skipIfReady();
    void buildStep();
    void sync();
    void advance();
    QWidget* stepPage(const QString& title, const QString& subtitle, QWidget* content);
    QWidget* privacyContent();
    void syncCloudSetup();
    void revealCloudSetup();
    void accountSaved();
    void reveal();
    QWidget* micTestContent();
    QWidget* shortcutContent();
    QWidget* practiceContent();
    QStringList practiceKeys() const;  // the practice hint's keys: push-to-talk, or hands-free where none is held

    HubServices& services_;
    int step_;
    QString practice_;
    bool granted_ = false;
    bool hasKeys_ = false;
    bool hasInvite_ = false;
    bool firstShow_ = true;
    bool skipPending_ = false;  // the first show waits for the permission probe's answer
    bool revealPending_ = false;  // the cloud setup's fields are to be kept in view

    Text* counter_;
    QScrollArea* scroll_;
    QVBoxLayout* stack_;
    QHBoxLayout* footer_;
    QPointer<QWidget> page_;  // the step's page: title, subtitle, content
    QPointer<QWidget> content_;
    QPointer<QVBoxLayout> privacyColumn_;  // step 0: the privacy choice, then the cloud setup
    QPointer<CloudSetup> cloudSetup_;
    QPointer<KeyCaps> practiceCaps_;  // step 5: the shortcut in the hint
    AppButton* back_;
    Text* blockerText_;
    AppButton* main_;
    QTimer tick_;
    std::unique_ptr<QTemporaryDir> micFolder_;  // the microphone test's private folder, made when first needed
};
