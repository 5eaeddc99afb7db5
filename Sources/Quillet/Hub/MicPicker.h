#pragma once
// The microphone dictation records from: "System default" first, then the sound server's inputs in its
// order. Picking one stores its id in Prefs at once ("" for the default).
//
// The list is read in the background and cached: at creation, each time the picker is shown or opened,
// and every second while it is on screen, so a microphone plugged in while the page is open appears.
// A stored id that names no listed input (an unplugged microphone) selects nothing and stays stored.
//
// The wheel changes the microphone only while the picker has the keyboard focus; otherwise it scrolls
// the page under the pointer. It is drawn as the kit's one-line fields are (30 high, rounded, the accent
// ring while focused). Assistive technologies read the picker as "Microphone, <the chosen input>",
// with the chosen input as its value too.

#include <vector>

#include <QComboBox>

#include "Platform/Audio/PulseClient.h"
#include "Quillet/Primitives/Paint.h"

class QTimer;
struct HubServices;

class MicPicker : public QComboBox {
    Q_OBJECT
public:
    explicit MicPicker(HubServices& services, QWidget* parent = nullptr);

    // Asks the sound server again (in the background) unless a question is out.
    void refresh();
    // The inputs of the last answer.
    const std::vector<audio::Source>& devices() const { return devices_; }

    void showPopup() override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // After each answer that changed the list.
    void devicesChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int fieldHeight = Kit::pickerHeight;  // as AppField's box
    void apply(std::vector<audio::Source> devices);
    void select();

    HubServices& services_;
    std::vector<audio::Source> devices_;
    bool asking_ = false;
    QTimer* timer_;
};
