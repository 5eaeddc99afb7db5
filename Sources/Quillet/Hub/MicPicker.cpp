#include "Quillet/Hub/MicPicker.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QAccessibleWidget>
#include <QSignalBlocker>
#include <QTimer>
#include <QWheelEvent>

#include <mutex>

#include "Quillet/Background/Background.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

namespace {

// The picker's element: named by its accessible name, its value the chosen input, the list its child.
class PickerAccessible : public QAccessibleWidget {
public:
    explicit PickerAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return box()->currentText();
        // Screen readers read a combo box's name and role, not its value: the name says the chosen input,
        // as a stock combo box's does.
        if (t == QAccessible::Name && box()->currentIndex() >= 0)
            return MicPicker::tr("%1, %2").arg(QAccessibleWidget::text(t), box()->currentText());
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        if (action == showMenuAction() || action == pressAction()) box()->showPopup();
    }
};

QAccessibleInterface* pickerAccessible(const QString&, QObject* object) {
    auto* picker = qobject_cast<MicPicker*>(object);
    return picker ? new PickerAccessible(picker) : nullptr;
}

}  // namespace

MicPicker::MicPicker(HubServices& services, QWidget* parent) : QComboBox(parent), services_(services) {
    static std::once_flag named;
    std::call_once(named, [] { QAccessible::installFactory(pickerAccessible); });
    // Tab and a click give it the focus; the wheel passing over it on its way down the page does not.
    setFocusPolicy(Qt::StrongFocus);
    setMaximumWidth(320);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setFont(Theme::sm());
    setFixedHeight(fieldHeight);
    setAccessibleName(tr("Microphone"));
    addItem(tr("System default"), QStringLiteral(""));
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &MicPicker::refresh);
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QString id = itemData(index).toString();
        if (id != services_.prefs.micID()) services_.prefs.setMicID(id);
    });
    connect(&services_.prefs, &Prefs::micIDChanged, this, &MicPicker::select);
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        QAccessibleEvent named(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&named);
    });
    select();
    refresh();
}

void MicPicker::refresh() {
    if (asking_ || !services_.microphones) return;
    asking_ = true;
    background::run(
        this, [list = services_.microphones] { return list(); },
        [this](background::Result<std::vector<audio::Source>> result) {
            asking_ = false;
            if (!result.failed()) apply(result.get());
        });
}

void MicPicker::apply(std::vector<audio::Source> devices) {
    if (devices == devices_) return;
    devices_ = std::move(devices);
    {
        // Rebuilding the items is not a choice of the user's.
        const QSignalBlocker quiet(this);
        while (count() > 1) removeItem(count() - 1);
        for (const auto& d : devices_) addItem(QString::fromStdString(d.name), QString::fromStdString(d.id));
    }
    select();
    emit devicesChanged();
}

void MicPicker::select() {
    const QSignalBlocker quiet(this);
    setCurrentIndex(findData(services_.prefs.micID()));
}

QSize MicPicker::sizeHint() const {
    // As wide as the longest input needs (up to the maximum), as tall as the one-line fields.
    return {std::min(maximumWidth(), QComboBox::sizeHint().width() + 8), fieldHeight};
}

QSize MicPicker::minimumSizeHint() const { return {std::min(160, sizeHint().width()), fieldHeight}; }

void MicPicker::paintEvent(QPaintEvent*) {
    // Drawn as the one-line fields are, like the languages' button.
    QPainter p(this);
    Kit::pickerBox(p, this, currentText(), hasFocus());
}

void MicPicker::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();  // on to the scroll area around it
        return;
    }
    QComboBox::wheelEvent(event);
}

void MicPicker::showPopup() {
    refresh();
    QComboBox::showPopup();
}

void MicPicker::showEvent(QShowEvent* event) {
    refresh();
    timer_->start();
    QComboBox::showEvent(event);
}

void MicPicker::hideEvent(QHideEvent* event) {
    timer_->stop();
    QComboBox::hideEvent(event);
}
