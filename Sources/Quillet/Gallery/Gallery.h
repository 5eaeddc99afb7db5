#pragma once
// Every component of the interface kit and every state of the dictation bar with fixed sample data, beside
// a mock of the main window's sidebar: one picture of the whole visual language in one appearance.
// It does nothing: no button acts, nothing is loaded or saved, no timer runs. Each instance starts from the
// same state, so the light and the dark picture show the same content. The bound pieces are named: the
// fields "word", "trigger" and "duplicate" (bound to the first one's text), the tab strip "tabs"
// and the switch "launchAtLogin".

#include <QWidget>

#include <vector>

class AppField;

class Gallery : public QWidget {
    Q_OBJECT
public:
    explicit Gallery(QWidget* parent = nullptr);

    // The view state the kit views are bound to.
    const QString& tab() const { return tab_; }
    const QString& text() const { return text_; }
    const QString& empty() const { return empty_; }
    bool on() const { return on_; }

    // The sample level history of the recording and hands-free pills.
    static const std::vector<double>& wave();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void setText(const QString& text);

    QString tab_ = QStringLiteral("Work");
    QString text_ = QStringLiteral("Ferrandel");
    QString empty_;
    bool on_ = true;
    QList<AppField*> fields_;
};

// Renders a fresh gallery light to "gallery-light.png" and another dark to "gallery-dark.png" in `folder`
// (created when missing), listing each file's path on standard output. Needs a QApplication with the theme
// installed. Returns the exit status: 0, or 1 after a message on stderr when a picture cannot be written.
int renderGallery(const QString& folder);
