#pragma once
// An information line on a quiet background, full width: an info symbol and the message.

#include <QWidget>

class Text;

class Banner : public QWidget {
    Q_OBJECT
public:
    explicit Banner(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Text* message_;
};
