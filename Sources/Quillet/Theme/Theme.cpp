/*
 * Decides which appearance a widget paints in and turns the colour tokens into colours and
 * palettes. Painting code calls a token with its widget; isDark() looks for a forced window
 * property and otherwise asks applicationIsDark(), where a light or dark setting wins over the
 * desktop's scheme. install() sets the style and font and ties both sources to refresh(), which
 * rebuilds the palettes from the same decisions, so stock widgets and those painted with tokens
 * change together.
 */
#include "Quillet/Theme/Theme.h"

#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Theme/SystemAppearance.h"

namespace Theme {
namespace {

// The window property that forces one window's appearance (a bool); absent follows the application.
const char* const windowAppearanceProperty = "quilletWindowDark";

bool applicationIsDark() {
    switch (Prefs::appliedAppearance()) {
    case Appearance::light: return false;
    case Appearance::dark: return true;
    case Appearance::system: break;
    }
    return SystemAppearance::shared().isDark();
}

// Follows both appearance sources for the whole process.
class Watcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* object, QEvent* event) override {
        // An event filter on the application object sees the events of other objects too, so the
        // receiver is compared first. The result is false in either case, so the event still
        // reaches its receiver.
        if (object == QCoreApplication::instance() && event->type() == QEvent::DynamicPropertyChange &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == Prefs::appAppearanceProperty)
            refresh();
        return false;
    }
};

QFont makeFont(int pixelSize, QFont::Weight weight) { return font(pixelSize, weight); }

// Fusion, with the outline of a check box (a check item of a menu: the languages) in borderInput. Fusion
// takes that outline a shade darker than the window colour, which on the dark menu leaves an unchecked box
// at 1.03:1 against it; borderInput stands at 3.6:1 or more on the menu in both appearances.
class KitStyle : public QProxyStyle {
public:
    KitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox) return;
        // Over Fusion's own outline, on the same half-pixel rectangle.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(borderInput(widget), 1));
        // Half a pixel inwards puts the 1-pixel pen on pixel centres, so the line stays sharp: a
        // 14 by 14 box at 0,0 is drawn from 0.5 to 13.5.
        painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }
};

}  // namespace

QColor Color::resolve(bool dark) const {
    // The parameter hides the member of the same name, hence `this->dark`.
    const quint32 v = dark ? this->dark : light;
    // Red is the top byte: 0x3B3BDB gives 59, 59, 219.
    return QColor::fromRgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

QColor Color::operator()(const QWidget* widget) const { return resolve(isDark(widget)); }

QColor Color::operator()(const QWidget* widget, double opacity) const {
    QColor c = (*this)(widget);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// The font tokens are built on first call, not during static initialisation, because a QFont needs
// the application object to exist.
const QFont& xs() {
    static const QFont f = makeFont(11, QFont::Medium);
    return f;
}
const QFont& sm() {
    static const QFont f = makeFont(13, QFont::Normal);
    return f;
}
const QFont& base() {
    static const QFont f = makeFont(15, QFont::Normal);
    return f;
}
const QFont& lg() {
    static const QFont f = makeFont(20, QFont::DemiBold);
    return f;
}
const QFont& xl() {
    static const QFont f = makeFont(28, QFont::Bold);
    return f;
}

QFont font(int pixelSize, QFont::Weight weight, bool mono) {
    QFont f;
    if (mono) {
        f.setFamilies({QStringLiteral("DejaVu Sans Mono")});
        f.setStyleHint(QFont::Monospace);
    } else {
        // Families are tried in this order; the style hint guides the choice when neither is
        // installed.
        f.setFamilies({QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")});
        f.setStyleHint(QFont::SansSerif);
    }
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

bool isDark(const QWidget* widget) {
    // Climbs from the widget's window to the window that holds its parent, and so on. A dialog
    // with no override of its own, opened from a window forced dark, is therefore dark too; the
    // nearest override wins.
    for (const QWidget* w = widget ? widget->window() : nullptr; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        const QVariant forced = w->property(windowAppearanceProperty);
        // Validity, not the value, marks an override: a stored false forces light.
        if (forced.isValid()) return forced.toBool();
    }
    return applicationIsDark();
}

void setWindowAppearance(QWidget* window, std::optional<bool> dark) {
    // Setting an invalid QVariant removes the dynamic property, which isDark() and refresh() take
    // as no override.
    window->setProperty(windowAppearanceProperty, dark ? QVariant(*dark) : QVariant());
    // Watcher reacts to the application's property alone, so the window's palette has to be set
    // here.
    if (dark) window->setPalette(palette(*dark));
    else window->setPalette(QPalette());  // back to the application's
    window->update();
}

QPalette palette(bool dark) {
    auto c = [dark](const Color& token) { return token.resolve(dark); };
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, c(bg));
        p.setColor(group, QPalette::Base, c(bg));
        p.setColor(group, QPalette::AlternateBase, c(surface));
        p.setColor(group, QPalette::Button, c(surface));
        p.setColor(group, QPalette::WindowText, c(text));
        p.setColor(group, QPalette::Text, c(text));
        p.setColor(group, QPalette::ButtonText, c(text));
        p.setColor(group, QPalette::BrightText, c(onAccent));
        p.setColor(group, QPalette::PlaceholderText, c(textMuted));
        p.setColor(group, QPalette::Highlight, c(accent));
        p.setColor(group, QPalette::HighlightedText, c(onAccent));
        p.setColor(group, QPalette::Link, c(accent));
        p.setColor(group, QPalette::LinkVisited, c(accent));
        p.setColor(group, QPalette::ToolTipBase, c(surface));
        p.setColor(group, QPalette::ToolTipText, c(text));
        // Fusion draws frames and separators from these.
        p.setColor(group, QPalette::Light, c(bg));
        p.setColor(group, QPalette::Midlight, c(surface));
        p.setColor(group, QPalette::Mid, c(border));
        p.setColor(group, QPalette::Dark, c(borderInput));
        p.setColor(group, QPalette::Shadow, c(borderInput));
    }
    // Has to come after the loop, which gave the disabled group the normal text colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(textMuted));
    return p;
}

void install(QApplication& app) {
    QApplication::setStyle(new KitStyle);
    QApplication::setFont(sm());
    // A second call sets style, font and palette again but adds no second filter or connection,
    // which would make each change refresh twice.
    static bool watching = false;
    if (!watching) {
        watching = true;
        app.installEventFilter(new Watcher(&app));
        QObject::connect(&SystemAppearance::shared(), &SystemAppearance::changed, &app, [] { refresh(); });
        SystemAppearance::shared().start();
    }
    // On the first call the portal has not answered yet, so with the system setting the palette
    // starts light and is replaced when changed() arrives.
    refresh();
}

void refresh() {
    // Palettes and widgets need a QApplication; with a plain QCoreApplication, or none, there is
    // nothing to do.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QApplication::setPalette(palette(applicationIsDark()));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const QVariant forced = w->property(windowAppearanceProperty);
        if (forced.isValid()) w->setPalette(palette(forced.toBool()));
    }
    // Token colours are looked up while painting, so widgets must paint again to show the new
    // ones; update() only schedules that.
    for (QWidget* w : QApplication::allWidgets()) w->update();
}

}  // namespace Theme
