#pragma once
// The one text-button look of the application, in four variants and two sizes, and the icon-only button.
//
//   auto* add = new AppButton(tr("Add word"), AppButtonStyle::Variant::primary);
//   auto* retry = new AppButton(tr("Retry"), {.variant = AppButtonStyle::Variant::secondary, .small = true});
//   connect(add, &QPushButton::clicked, ...);
//   add->setDefault(true);   // Return in a dialog
//
// Heights 30 (small: 24); the width follows the label plus 12 (small: 8) on each side. A disabled button
// draws at 40 % opacity and does not react; a pressed one at 75 %. Space and Return click it when focused.

#include <QPushButton>

struct AppButtonStyle {
    enum class Variant { primary, secondary, ghost, danger };
    Variant variant = Variant::primary;
    bool small = false;
    // Drawn as an outline in its colour over the background, not filled: an action beside the default
    // button that must not look like the default (a sheet's red "Delete all" beside its Cancel).
    bool outlined = false;
};

class AppButton : public QPushButton {
    Q_OBJECT
public:
    AppButton(const QString& title, AppButtonStyle style = {}, QWidget* parent = nullptr);
    AppButton(const QString& title, AppButtonStyle::Variant variant, QWidget* parent = nullptr)
        : AppButton(title, AppButtonStyle{.variant = variant}, parent) {}

    const AppButtonStyle& buttonStyle() const { return style_; }
    void setButtonStyle(AppButtonStyle style);

    // A symbol drawn in place of the title (the icon button's face); empty for none.
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AppButtonStyle style_;
    QString symbol_;
};

// A borderless button showing only a symbol, in the ghost small style. `label` is its tooltip and its
// accessible name; it never shows as text.
class IconButton : public AppButton {
    Q_OBJECT
public:
    IconButton(const QString& symbol, const QString& label, QWidget* parent = nullptr);
};
