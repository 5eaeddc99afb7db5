/*
 * Lets the user choose between private and cloud dictation, and shows what that choice means and
 * how the private model is doing. The preferences and the model status hold the state: cards,
 * switch and Retry button only write to them or ask for a preparation, and their change signals
 * lead to sync(), which redraws everything. ModelLine shows one model state at a time, and
 * LeavingBox lists what is sent where. The only state kept here is the clean-up problem, which
 * refresh() looks up in private mode and a click on either card clears.
 */
#include "Quillet/Hub/PrivacyChoice.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/SettingsOption.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/Hub/SymbolLabel.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Spinner.h"
#include "Quillet/Primitives/SurfacePanel.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// A thin determinate bar, accent on a quiet track.
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent) : QWidget(parent) {
        setFixedHeight(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        Kit::setAccessible(this, QAccessible::ProgressBar);
    }
    void setValue(double value) {
        // Values outside the range are pulled to its ends, so the painted part never outgrows the
        // track: 1.2 is kept as 1.
        value_ = std::clamp(value, 0.0, 1.0);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        // Half the height as radius gives round ends: 3 for the fixed height of 6.
        Kit::fillRounded(p, r, r.height() / 2, Theme::border(this));
        // The accent part is a share of the full width, so 0.25 of a 200 pixel bar paints 50
        // pixels. At zero it is skipped, leaving the bare track.
        if (value_ > 0) Kit::fillRounded(p, QRectF(r.x(), r.y(), r.width() * value_, r.height()), r.height() / 2, Theme::accent(this));
    }

private:
    double value_ = 0;
};

}  // namespace

// The private model's state, the first that applies: downloading (a bar and the percentage), loading (a
// spinner), ready (loaded, or on disk with no failure to tell); hidden otherwise.
class PrivacyChoice::ModelLine : public QWidget {
public:
    // Builds all three states once, stacked in a column without spacing; show() then only switches
    // their visibility, so hidden ones take no room.
    explicit ModelLine(QWidget* parent) : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        download_ = new QWidget(this);
        auto* downloadColumn = new QVBoxLayout(download_);
        downloadColumn->setContentsMargins(0, 0, 0, 0);
        downloadColumn->setSpacing(4);
        bar_ = new ProgressBar(download_);
        downloadColumn->addWidget(bar_);
        percent_ = new Text({}, Theme::xs(), Theme::textMuted, download_);
        downloadColumn->addWidget(percent_);
        column->addWidget(download_);

        loading_ = new QWidget(this);
        auto* loadingRow = new QHBoxLayout(loading_);
        loadingRow->setContentsMargins(0, 0, 0, 0);
        loadingRow->setSpacing(8);
        loadingRow->addWidget(new Spinner(14, Theme::textMuted, loading_));
        loadingText_ = new Text(tr("Getting the speech model ready. The first time takes about a minute."), Theme::sm(),
                                Theme::textMuted, loading_);
        loadingText_->setWrap(true);
        loadingRow->addWidget(loadingText_, 1);
        column->addWidget(loading_);

        ready_ = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), tr("Private speech model ready"), Theme::success, this);
        column->addWidget(ready_);
    }

    // Download progress beats loading, and loading beats ready, so at most one part is visible.
    // This overload hides QWidget::show() for callers using this class, and it sets the visibility
    // of the whole line itself at the end.
    void show(const ModelStatus& status, bool downloaded) {
        const std::optional<double> progress = status.progress();
        download_->setVisible(progress.has_value());
        loading_->setVisible(!progress && status.loading());
        using Place = ModelStatus::PreparedPlace;
        // Chosen even while the loading part is hidden. The wording depends on where the prepared
        // model can be kept, because that decides whether the wait comes once or at every start.
        loadingText_->setText(
            !status.preparing() ? tr("Getting the speech model ready. The first time takes about a minute.")
            : status.preparedPlace() == Place::cacheFolder
                ? tr("Preparing the speech model for this computer's processor. This takes a minute, once: it is kept "
                     "in your cache folder, as the model's folder can't hold it.")
            : status.preparedPlace() == Place::nowhere
                ? tr("Preparing the speech model for this computer's processor. This takes a minute, at every start: "
                     "neither the model's folder nor your cache folder can hold it.")
                : tr("Preparing the speech model for this computer's processor. This takes a minute, once."));
        // A model on disk whose last preparation failed is not ready: the failure shows instead.
        ready_->setVisible(!progress && !status.loading() && (status.ready() || (downloaded && !status.problem())));
        // Bar and percentage change only during a download, and the accessible name repeats the
        // visible sentence. A progress of 0.996 gives 99.6 and reads 99 %.
        if (progress) {
            bar_->setValue(*progress);
            // Truncated, so a download that is not finished never reads 100 %.
            percent_->setText(tr("Downloading the private speech model… ") +
                              QString::number(static_cast<int>(*progress * 100.0)) + u'%');
            bar_->setAccessibleName(percent_->text());
        }
        // isVisibleTo() tells whether a part would show if this line did. isVisible() is false for
        // each child of a hidden widget, so with it a line once hidden could never come back.
        setVisible(download_->isVisibleTo(this) || loading_->isVisibleTo(this) || ready_->isVisibleTo(this));
    }

    // What the line currently says, in the same order of precedence as show(); empty when no part
    // is showing.
    QString text() const {
        if (download_->isVisibleTo(this)) return percent_->text();
        if (loading_->isVisibleTo(this)) return loadingText_->text();
        if (ready_->isVisibleTo(this)) return ready_->text();
        return {};
    }

private:
    QWidget* download_;
    ProgressBar* bar_;
    Text* percent_;
    QWidget* loading_;
    Text* loadingText_;
    SymbolLabel* ready_;
};

// "What leaves this computer": a caption and three lines on a quiet rounded box, read as one element.
class PrivacyChoice::LeavingBox : public SurfacePanel {
public:
    explicit LeavingBox(QWidget* parent) : SurfacePanel(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(6);
        caption_ = new Text(tr("WHAT LEAVES THIS COMPUTER"), Theme::xs(), Theme::textMuted, this);
        column->addWidget(caption_);
        // The labels are made once and empty; show() fills them. Their number matches the three
        // lines leavingLines() returns for each case, so a fourth line there needs a fourth label
        // here.
        for (int i = 0; i < 3; ++i) {
            lines_.append(new SymbolLabel(QStringLiteral("lock"), {}, Theme::text, this));
            column->addWidget(lines_.back());
        }
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The box is read as one element, so show() has to put the caption and all lines into its
        // accessible name.
        Kit::setAccessible(this, QAccessible::Grouping, Kit::AccessibleShape::combined);
    }

    void show(const QStringList& lines, bool privateMode) {
        const QString symbol = privateMode ? QStringLiteral("lock") : QStringLiteral("arrow.up.right");
        // value() returns an empty string past the end of the list, so a shorter list blanks the
        // remaining labels instead of reading out of range.
        for (qsizetype i = 0; i < lines_.size(); ++i) lines_[i]->set(symbol, lines.value(i));
        setAccessibleName(caption_->text() + QStringLiteral(": ") + lines.join(u' '));
    }

private:
    Text* caption_;
    QList<SymbolLabel*> lines_;
};

// A problem passed in is shown from the start and keeps refresh() from looking for another until a
// card is chosen. The final sync() fills in everything that was built empty, so it must come after
// all the widgets exist.
PrivacyChoice::PrivacyChoice(HubServices& services, std::optional<QString> problem, QWidget* parent)
    : QWidget(parent), services_(services), problem_(std::move(problem)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    // Read once, when the cards are built: the size in the card's text does not follow later
    // changes. Without a known size the sentence leaves the number out.
    const std::optional<std::uint64_t> download = services_.modelStatus->downloadBytes();
    // The callback gets the card's position, so the order of the two entries matters: index 0 is
    // Private, anything else Cloud. The two pointers taken below rely on the same order.
    const QList<SelectCard*> choices = addSelectCards(
        cards, tr("Privacy"),
        {{tr("Private"), tr("Everything happens on this computer and nothing is sent anywhere. ") +
                             (download ? tr("Needs a one-time %1 download.")
                                             .arg(QString::fromStdString(LocalWhisper::sizeText(*download)))
                                       : tr("Needs a one-time download."))},
         {tr("Cloud"), tr("Fastest, with the smartest clean-up. Uses your own Groq and Anthropic accounts.")}},
        this, [this](qsizetype index) { index == 0 ? choosePrivate() : chooseCloud(); });
    privateCard_ = choices[0];
    cloudCard_ = choices[1];
    column->addLayout(cards);

    // Everything that shows only in Private mode, in one block that hides as a whole.
    privateBlock_ = new QWidget(this);
    auto* privateColumn = new QVBoxLayout(privateBlock_);
    privateColumn->setContentsMargins(0, 0, 0, 0);
    privateColumn->setSpacing(12);
    model_ = new ModelLine(privateBlock_);
    privateColumn->addWidget(model_);
    modelProblem_ = new Banner({}, privateBlock_);
    privateColumn->addWidget(modelProblem_);
    retryModel_ = new AppButton(tr("Retry"), {.variant = AppButtonStyle::Variant::secondary, .small = true}, privateBlock_);
    privateColumn->addWidget(retryModel_, 0, Qt::AlignLeft);
    retryModel_->setObjectName(QStringLiteral("retryModel"));
    // Only starts the preparation; the banner and this button follow when the model status reports
    // a change.
    connect(retryModel_, &QPushButton::clicked, this, [this] { services_.modelStatus->prepare(); });
    auto* tidyColumn = new QVBoxLayout;
    tidyColumn->setSpacing(4);
    tidy_ = new Switch(tr("Tidy with the local language model (experimental)"), false, privateBlock_);
    tidy_->setObjectName(QStringLiteral("tidy"));
    tidyColumn->addWidget(tidy_, 0, Qt::AlignLeft);
    tidyNote_ = new Text({}, Theme::xs(), Theme::textMuted, privateBlock_);
    tidyNote_->setWrap(true);
    tidyColumn->addWidget(tidyNote_);
    privateColumn->addLayout(tidyColumn);
    tidyProblem_ = new Banner({}, privateBlock_);
    privateColumn->addWidget(tidyProblem_);
    column->addWidget(privateBlock_);
    // sync() also moves this switch, which can emit the same signal. Comparing with the preference
    // first means only a real click writes: after a change made elsewhere, the switch already
    // agrees with the preference and nothing is stored again.
    connect(tidy_, &Switch::toggled, this, [this](bool on) {
        if (on != services_.prefs.privateTidyAI()) services_.prefs.setPrivateTidyAI(on);
    });

    box_ = new LeavingBox(this);
    column->addWidget(box_);

    Prefs& prefs = services_.prefs;
    // Changes made anywhere, here or in another window, reach the page through these signals, so
    // the handlers need not redraw after setting a preference.
    connect(&prefs, &Prefs::privateModeChanged, this, &PrivacyChoice::sync);
    connect(&prefs, &Prefs::privateTidyAIChanged, this, &PrivacyChoice::sync);
    connect(&prefs, &Prefs::cloudSourceChanged, this, &PrivacyChoice::sync);
    connect(services_.modelStatus.get(), &ModelStatus::changed, this, &PrivacyChoice::sync);
    sync();
}

void PrivacyChoice::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Looks for a clean-up problem each time the page appears, since things may have changed while
    // it was hidden.
    refresh();
}

void PrivacyChoice::refresh() {
    // Nothing to look up in cloud mode, and a problem already found is kept rather than asked
    // about again. Both cases return without a sync().
    if (!services_.prefs.privateMode() || problem_) return;
    if (const auto sentence = services_.cleanupProblem()) problem_ = QString::fromStdString(*sentence);
    sync();
}

// The order matters. The old problem must go first, or refresh() would return early and never ask
// again; private mode must be set before refresh(), which does nothing in cloud mode. Choosing the
// card that is already selected therefore works as a new check.
void PrivacyChoice::choosePrivate() {
    problem_.reset();
    services_.prefs.setPrivateMode(true);
    services_.modelStatus->prepare();
    refresh();
}

void PrivacyChoice::chooseCloud() {
    problem_.reset();
    // No sync() here: the preference's change signal brings it.
    services_.prefs.setPrivateMode(false);
}

// Three sentences for each of the three cases, in the order they are tested: private mode, cloud
// through the server, cloud with the user's own accounts. Private mode is tested first, so an
// invite in the environment has no effect on the text there.
QStringList PrivacyChoice::leavingLines() const {
    if (services_.prefs.privateMode())
        return {tr("Your voice is turned into text on this computer, by a copy of Whisper downloaded once."),
                tr("Text is tidied on this computer."), tr("Nothing you say is sent anywhere.")};
    // An invite in the environment goes with every cloud request, whatever source is chosen.
    if (services_.prefs.cloudSource() == CloudSource::hosted || services_.inviteFromEnvironment())
        return {tr("Your recording goes through the Tavro server to Groq, which turns it into text."),
                tr("That text goes through the Tavro server to Anthropic, which tidies it."),
                tr("The Tavro server keeps nothing. Tavro never reads your screen.")};
    return {tr("Your recording is sent to Groq, which turns it into text."), tr("That text is sent to Anthropic, which tidies it."),
            tr("Both use your own accounts. Tavro never reads your screen.")};
}

// Empty in cloud mode, where the whole private block is hidden even though the model line inside
// it is still kept up to date. Asking relative to this widget gives the right answer before the
// page is on screen, too.
QString PrivacyChoice::modelStatusText() const { return privateBlock_->isVisibleTo(this) ? model_->text() : QString(); }

// Redraws everything from the preferences, the model status and the kept problem. It does not
// depend on what changed, so any signal can call it.
void PrivacyChoice::sync() {
    const Prefs& prefs = services_.prefs;
    const bool privateMode = prefs.privateMode();
    privateCard_->setSelected(privateMode);
    cloudCard_->setSelected(!privateMode);

    privateBlock_->setVisible(privateMode);
    const ModelStatus& status = *services_.modelStatus;
    // Updated in both modes, so the line is already right when the block appears.
    model_->show(status, status.downloaded());
    modelProblem_->setVisible(status.problem().has_value());
    // Hidden while the model is loading, so a preparation under way is not asked for again; the
    // problem's banner may stay visible meanwhile.
    retryModel_->setVisible(status.problem().has_value() && !status.loading());
    if (status.problem()) modelProblem_->setMessage(QString::fromStdString(*status.problem()));

    const bool tidy = prefs.privateTidyAI();
    // Sets the switch only when it differs, which leaves it alone after the user's own click.
    if (tidy_->isChecked() != tidy) tidy_->setChecked(tidy);
    tidyNote_->setText(tidy ? tr("Fixes more, but the local language model sometimes answers what you said instead of "
                                 "writing it down. Tavro blocks most of those and pastes your words as spoken.")
                            : tr("Off: filler words, stutters, “scratch that” and “new line” are handled by simple "
                                 "rules that can never change what you meant."));
    // A clean-up problem matters only while the local language model tidies. With the switch off
    // it is kept but hidden, and turning the switch on shows it without a new lookup.
    tidyProblem_->setVisible(problem_.has_value() && tidy);
    if (problem_) tidyProblem_->setMessage(*problem_);

    // Runs on each sync, because the cloud sentences also depend on the cloud source and not just
    // on the mode.
    box_->show(leavingLines(), privateMode);
}
