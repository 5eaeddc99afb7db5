#pragma once
// The release-stage badge beside the product name ("BETA"). Hidden, taking no room, when there is no
// stage. Its accessible name keeps the stage as given: "Beta version 0.1.0"; the tooltip starts with the
// full name.
//
//   row->addWidget(new StageBadge(QString("Beta"), "0.1.0", "Tavro Beta 0.1.0"));

#include <QWidget>
#include <optional>

class StageBadge : public QWidget {
    Q_OBJECT
public:
    StageBadge(std::optional<QString> stage, const QString& version, const QString& fullName, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString shown_;
};
