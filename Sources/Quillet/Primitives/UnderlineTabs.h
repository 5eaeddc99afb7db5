#pragma once
// A strip of text tabs at the leading edge with an accent underline under the selected one, over a 1-point
// base line across the strip.
//
//   auto* tabs = new UnderlineTabs({"Personal", "Work", "Email", "Other"}, "Work");
//   connect(tabs, &UnderlineTabs::selectionChanged, this, [](const QString& tab) { ... });
//
// Each title is also the tab's identity, so the titles of one strip are distinct; it is the tab button's
// object name too (`tabs->findChild<KitButton*>("Work")`). A selection that is none
// of the titles shows every tab muted. Assistive technologies see a page tab list of page tabs, the
// selected one selected.

#include <QStringList>
#include <QWidget>

class KitButton;

class UnderlineTabs : public QWidget {
    Q_OBJECT
public:
    UnderlineTabs(const QStringList& tabs, const QString& selection, QWidget* parent = nullptr);

    const QStringList& tabs() const { return tabs_; }
    const QString& selection() const { return selection_; }
    void setSelection(const QString& selection);

signals:
    // On every click on a tab, the selected one included; the strip has then already selected it.
    void selectionChanged(const QString& tab);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QStringList tabs_;
    QString selection_;
    QList<KitButton*> buttons_;
    QWidget* baseLine_;
};
