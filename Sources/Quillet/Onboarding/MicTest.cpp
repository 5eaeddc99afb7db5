/*
 * Runs a short recording whose only output is a moving meter and a running peak. Qt's show and
 * hide events drive it through start() and stop(), and recording_ remembers whether there is a
 * recording to cancel. While it is set, one timer calls sample(), which copies the recorder's
 * levels to the meter and raises peak_; a second, single-shot timer delays the restart after a
 * microphone change. The accessible box holds no state of its own and asks the test for its
 * description each time it is read.
 */
#include "Quillet/Onboarding/MicTest.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/SurfacePanel.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Recorder/IRecorder.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Recorder/RecorderError.h"

namespace {

constexpr double hearingThreshold = 0.15;

// The quiet box around the meter; to assistive technologies one element whose value says whether the
// microphone hears anything.
class LevelBox : public SurfacePanel {
public:
    // Only the reference is stored here, because the test is still inside its own constructor when
    // it makes the box.
    explicit LevelBox(const MicTest& test, QWidget* parent) : SurfacePanel(parent), test_(test) {
        setAccessibleName(QStringLiteral("Input level"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QString value() const { return test_.levelDescription(); }

private:
    const MicTest& test_;
};

class LevelBoxAccessible : public QAccessibleWidget {
public:
    explicit LevelBoxAccessible(LevelBox* box) : QAccessibleWidget(box, QAccessible::Indicator) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return static_cast<LevelBox*>(widget())->value();
        return QAccessibleWidget::text(t);
    }
    // With no children reported, the meter inside is not announced as a separate element.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// LevelBox has no Q_OBJECT, so the class name passed in is a base class's and only the cast can
// tell; null leaves other objects to Qt's remaining factories.
QAccessibleInterface* levelBoxFactory(const QString&, QObject* object) {
    if (auto* box = dynamic_cast<LevelBox*>(object)) return new LevelBoxAccessible(box);
    return nullptr;
}

}  // namespace

MicTest::MicTest(std::unique_ptr<IRecorder> recorder, Prefs& prefs, std::filesystem::path url, QWidget* picker,
                 QWidget* parent)
    : QWidget(parent), recorder_(std::move(recorder)), prefs_(prefs), url_(std::move(url)) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(levelBoxFactory); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (picker) column->addWidget(picker);

    levelBox_ = new LevelBox(*this, this);
    auto* boxRow = new QHBoxLayout(levelBox_);
    boxRow->setContentsMargins(16, 16, 16, 16);
    meter_ = new LevelMeter(std::vector<double>(Recorder::levelCount, 0.0), Theme::accent, 40, levelBox_);
    boxRow->addWidget(meter_, 0, Qt::AlignCenter);
    column->addWidget(levelBox_);

    errorRow_ = new QWidget(this);
    auto* errorRow = errorRow_;
    auto* errorLine = new QHBoxLayout(errorRow);
    errorLine->setContentsMargins(0, 0, 0, 0);
    errorLine->setSpacing(6);
    errorLine->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 14, Theme::danger, errorRow),
                         0, Qt::AlignTop);
    errorText_ = new Text({}, Theme::sm(), Theme::danger, errorRow);
    errorText_->setWrap(true);
    errorLine->addWidget(errorText_, 1, Qt::AlignTop);
    errorRow->hide();
    column->addWidget(errorRow);

    poll_.setInterval(static_cast<int>(Recorder::levelInterval * 1000));
    connect(&poll_, &QTimer::timeout, this, &MicTest::sample);
    restart_.setSingleShot(true);
    restart_.setInterval(restartDelayMs);
    connect(&restart_, &QTimer::timeout, this, [this] {
        if (isVisible()) start();
    });
    connect(&prefs_, &Prefs::micIDChanged, this, &MicTest::microphoneChanged);
}

// Once this body ends, a hide event would no longer reach the override here, so the recording is
// cancelled explicitly while recorder_ still exists.
MicTest::~MicTest() { stop(); }

QString MicTest::levelDescription() const {
    // The peak never falls during a recording: levels 0.05, 0.2, 0.1 leave it at 0.2, so the
    // answer stays "Hearing you" through later silence.
    return peak_ > hearingThreshold ? QStringLiteral("Hearing you") : QStringLiteral("Quiet");
}

void MicTest::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as minimising and restoring, and leave
    // the recording as it is.
    if (!event->spontaneous()) start();
}

void MicTest::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) stop();
}

void MicTest::start() {
    restart_.stop();
    if (recording_) return;
    std::error_code ignored;
    std::filesystem::remove(url_, ignored);
    peak_ = 0;
    meter_->setLevels(std::vector<double>(Recorder::levelCount, 0.0));
    try {
        recorder_->start(url_, prefs_.micID().toStdString());
        // Set only after the recorder has started without throwing, so stop() does not cancel a
        // start that failed.
        recording_ = true;
        error_.reset();
        poll_.start();
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
    }
    errorText_->setText(error_.value_or(QString()));
    levelBox_->setVisible(!error_);
    errorRow_->setVisible(error_.has_value());
}

// Cancelling deletes what was recorded, so the file never outlives the test.
void MicTest::stop() {
    // Both timers stop before the early return, since a restart can be pending while nothing
    // records.
    restart_.stop();
    poll_.stop();
    if (!recording_) return;
    recording_ = false;
    recorder_->cancel();
}

void MicTest::sample() {
    const std::vector<double>& levels = recorder_->levels();
    // The recorder keeps about a second of levels and this reads them more often, so the running
    // maximum over each reading sees every level since the start.
    for (double level : levels) peak_ = std::max(peak_, level);
    meter_->setLevels(levels);
}

void MicTest::microphoneChanged() {
    if (!isVisible()) return;
    // stop() also clears restart_, so it has to come before the timer starts. Changes at 0 and 200
    // ms give a single start at 500 ms. While hidden nothing is needed, as start() reads the
    // setting afresh.
    stop();
    restart_.start();
}
