#include "Quillet/Primitives/Toast.h"

Toast::Toast(QWidget* parent) : QWidget(parent) {}

void Toast::setKind(Kind kind) {
    kind_ = kind;
    update();
}

void Toast::setMessage(const QString& message) {
    message_ = message;
    update();
}

void Toast::setActionTitle(std::optional<QString> title) {
    actionTitle_ = std::move(title);
    update();
}
