#include "Quillet/Hub/MicPicker.h"

#include <QSignalBlocker>
#include <QTimer>

#include "Quillet/Background/Background.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"

MicPicker::MicPicker(HubServices& services, QWidget* parent) : QComboBox(parent), services_(services) {
    setMaximumWidth(320);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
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
