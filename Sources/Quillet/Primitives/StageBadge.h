#pragma once
// The release-stage badge beside the product name ("BETA"). Hidden, taking no room, when the build has no
// stage. Its accessible name keeps the stage as stored: "Beta version 0.1.0".

#include <QWidget>
#include <optional>

class StageBadge : public QWidget {
    Q_OBJECT
public:
    // From the product identity of this build.
    explicit StageBadge(QWidget* parent = nullptr);
    StageBadge(std::optional<QString> stage, const QString& version, const QString& fullName, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString shown_;
};
