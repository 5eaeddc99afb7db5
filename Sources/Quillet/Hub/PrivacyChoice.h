#pragma once
// Where speech goes: two cards, Private and Cloud. In Private mode it also shows how far the private speech
// model is (downloading, getting ready, ready, or why it failed), the switch for tidying with the local
// language model, and, under every choice, a box that says in plain words what leaves this computer.
// Shown on the Settings page and in the first onboarding step. The cards are named by their titles
// ("Private", "Cloud"), the switch "tidy", and the button under the model's problem, which prepares the
// model again, "retryModel".
//
//   auto* choice = new PrivacyChoice(services);

#include <QPointer>
#include <QWidget>
#include <optional>

class Banner;
class QPushButton;
class SelectCard;
class Switch;
class Text;
struct HubServices;

class PrivacyChoice : public QWidget {
    Q_OBJECT
public:
    explicit PrivacyChoice(HubServices& services, std::optional<QString> problem = std::nullopt,
                           QWidget* parent = nullptr);

    // Takes the local language model's availability sentence when Private mode is on and none is shown
    // yet. Runs each time the view is shown and after the Private card is picked.
    void refresh();

    // The availability sentence last taken by refresh(); shown while the tidy switch is on.
    const std::optional<QString>& problem() const { return problem_; }
    // The lines of the box, for the current choice.
    QStringList leavingLines() const;
    // The model status line as shown (empty when none shows).
    QString modelStatusText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    class ModelLine;
    class LeavingBox;

    void choosePrivate();
    void chooseCloud();
    void sync();

    HubServices& services_;
    std::optional<QString> problem_;
    SelectCard* privateCard_;
    SelectCard* cloudCard_;
    QWidget* privateBlock_;
    ModelLine* model_;
    Banner* modelProblem_;
    QPushButton* retryModel_;
    Switch* tidy_;
    Text* tidyNote_;
    Banner* tidyProblem_;
    LeavingBox* box_;
};
