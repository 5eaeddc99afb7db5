/*
 * Builds the widgets that fill the onboarding steps: three are labelled dashed boxes that ignore
 * the services they are given, while the shortcut row reads the push-to-talk keys from the
 * preferences. Each call makes a new widget owned by its parent; with a null parent, the caller
 * has to place or delete it.
 */
#include "Quillet/Onboarding/StandIn.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"

namespace standIn {
namespace {

// A dashed box naming the control that will stand here.
class Placeholder : public QWidget {
public:
    Placeholder(const QString& what, QWidget* parent) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        auto* text = new Text(what + QStringLiteral(" (not built yet)"), Theme::sm(), Theme::textMuted, this);
        text->setWrap(true);
        layout->addWidget(text);
        // The accessible name leaves out the suffix that the visible text carries.
        setAccessibleName(what);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(Theme::border(this), 1, Qt::DashLine);
        p.setPen(pen);
        // A 1-wide pen is centred on its path, so the half-pixel inset keeps the stroke inside the
        // widget: at width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

}  // namespace

QWidget* permissionRows(HubServices&, QWidget* parent) {
    return new Placeholder(QStringLiteral("Permission rows"), parent);
}

bool permissionsGranted(HubServices&) { return true; }

QWidget* micPicker(HubServices&, QWidget* parent) { return new Placeholder(QStringLiteral("Microphone picker"), parent); }

QWidget* shortcutRow(HubServices& services, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setMaximumWidth(440);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // Made without a parent; addLayout below hands it to the row's layout, which then owns it.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new Text(QStringLiteral("Hold to dictate"), Theme::sm(), Theme::text, row));
    texts->addWidget(new Text(QStringLiteral("Press it twice quickly to go hands-free."), Theme::xs(), Theme::textMuted, row));
    line->addLayout(texts);
    line->addStretch(1);
    QStringList keys;
    // The labels are copied once, so a row already built keeps its keys if the shortcut changes.
    for (const std::string& label : services.prefs.ptt().labels()) keys << QString::fromStdString(label);
    line->addWidget(new KeyCaps(keys, false, row));
    return row;
}

QWidget* languagePicker(HubServices&, QWidget* parent) {
    return new Placeholder(QStringLiteral("Language picker"), parent);
}

}  // namespace standIn
