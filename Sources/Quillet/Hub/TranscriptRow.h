#pragma once
// One entry of the history list: a dictation's text (or, for a failed one, why it failed) with the icon of
// the application it went to, and its actions: Copy, the switch between the words as spoken and the
// tidied text, Retry of a failed dictation, Delete. The actions show while the pointer is over the row or
// the keyboard focus is on it or on one of its buttons. From the keyboard they are the row's context menu
// (the Menu key, Shift+F10, or a right click), and Ctrl+C copies.
//
//   auto* row = new TranscriptRow(services, transcript, list);
//   row->setTranscript(reloaded);   // after the store re-read; only what changed is touched

#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Store/Store.h"

class AppButton;
class QMenu;
struct HubServices;

class TranscriptRow : public ListRow {
    Q_OBJECT
public:
    TranscriptRow(HubServices& services, const Transcript& transcript, QWidget* parent = nullptr);

    // What a row shows for `transcript` (its actions apart), with `showActions` false.
    static Content contentFor(const Transcript& transcript, HubServices& services);
    // The text a dictation shows, searches and copies: the words as spoken when it is switched to them.
    static QString shownText(const Transcript& transcript);

    const Transcript& transcript() const { return transcript_; }
    void setTranscript(const Transcript& transcript);

    // Which kind of buttons the strip holds (its width follows from them): rebuilt only when that changes.
    struct ActionKinds {
        bool failed, retry, toggle;
        bool operator==(const ActionKinds&) const = default;
    };
    static ActionKinds kindsOf(const Transcript& transcript);

    // Enables Retry only while no dictation runs.
    void syncRetry();

    // The buttons on show for this transcript (null when it has none of that kind).
    AppButton* copyButton() const { return copy_; }
    AppButton* switchButton() const { return switch_; }
    AppButton* retryButton() const { return retry_; }
    AppButton* deleteButton() const { return delete_; }

    // The row's actions as a menu (the enabled buttons' labels, in the strip's order), shown at `at` (in
    // the row's coordinates); it deletes itself once closed.
    QMenu* showMenu(QPoint at);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildActions();
    void copy();
    void switchText();
    void remove();

    HubServices& services_;
    Transcript transcript_;
    ActionKinds kinds_{};
    AppButton* copy_ = nullptr;
    AppButton* switch_ = nullptr;
    AppButton* retry_ = nullptr;
    AppButton* delete_ = nullptr;
};
