#include "Quillet/Hub/MicPicker.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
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
    // Drawn as the one-line fields are: the box, its outline (the accent ring while focused), the chosen
    // input, and a chevron at the trailing edge.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    Kit::fillRounded(p, r, 7, Theme::bg(this));
    const bool focused = hasFocus();
    Kit::outlineInside(p, r, 7, focused ? 2 : 1, focused ? Theme::accent(this) : Theme::borderInput(this));
    constexpr int inset = 8, chevron = 8;
    const QRectF textBox = r.adjusted(inset, 0, -(inset + chevron + 8), 0);
    p.setFont(Theme::sm());
    p.setPen(Theme::text(this));
    const QString shown = QFontMetricsF(Theme::sm()).elidedText(currentText(), Qt::ElideRight, textBox.width());
    // A name in Hebrew or Arabic (the sound server's names follow the desktop's language) starts at the
    // right and is set right to left, its "…" at its own end; the chevron stays where it is.
    const bool rightToLeft = shown.isRightToLeft();
    p.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignAbsolute | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft), shown);
    p.setLayoutDirection(layoutDirection());
    const QPointF tip(r.right() - inset - chevron / 2.0, r.center().y() + chevron / 4.0);
    QPainterPath down;
    down.moveTo(tip + QPointF(-chevron / 2.0, -chevron / 2.0));
    down.lineTo(tip);
    down.lineTo(tip + QPointF(chevron / 2.0, -chevron / 2.0));
    p.setPen(QPen(Theme::textMuted(this), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(down);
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
