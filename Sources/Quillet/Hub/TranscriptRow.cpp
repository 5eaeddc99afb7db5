#include "Quillet/Hub/TranscriptRow.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QGuiApplication>
#include <QLocale>

#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Text.h"

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// How much of a dictation its buttons quote.
constexpr int quotedTitle = 30;

void setLabel(AppButton* button, const QString& label) {
    Kit::setPlainToolTip(button, label);
    button->setAccessibleName(label);
}

// Opened from the keyboard, the menu starts on its first item, which a screen reader then reads.
void startOnFirst(QMenu* menu) {
    for (QAction* item : menu->actions())
        if (item->isEnabled()) {
            menu->setActiveAction(item);
            return;
        }
}

}  // namespace

TranscriptRow::TranscriptRow(HubServices& services, const Transcript& transcript, QWidget* parent)
    : ListRow(contentFor(transcript, services), parent), services_(services), transcript_(transcript) {
    setFocusPolicy(Qt::TabFocus);
    // A Tab stop of its own, read out by its text.
    Kit::setAccessible(this, QAccessible::ListItem);
    buildActions();
}

TranscriptRow::ActionKinds TranscriptRow::kindsOf(const Transcript& t) {
    const bool failed = t.status == TranscriptStatus::failed;
    return {failed, failed && t.audioPath.has_value(), !failed && t.rawText != t.formattedText};
}

QString TranscriptRow::shownText(const Transcript& t) { return q(t.useRaw ? t.rawText : t.formattedText); }

ListRow::Content TranscriptRow::contentFor(const Transcript& t, HubServices& services) {
    Content c;
    c.icon = services.appIcon(t.appBundleID ? std::optional<QString>(q(*t.appBundleID)) : std::nullopt)
                 .value_or(QIcon());
    // Where and when, for a failed dictation as for any other.
    QStringList parts;
    if (t.appName) parts << Kit::isolated(q(*t.appName));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.createdAt.time_since_epoch()).count();
    parts << timeOfDay(services.local(ms).time());
    if (t.status == TranscriptStatus::failed) {
        c.title = t.error ? q(*t.error) : tr("Couldn't transcribe this one.");
        parts << (t.audioPath ? tr("Audio is saved") : tr("Audio no longer saved"));
        c.failed = true;
    } else {
        c.title = shownText(t);
        parts << (t.wordCount == 1 ? tr("1 word") : QString::number(t.wordCount) + tr(" words"));
        if (t.useRaw) parts << tr("as spoken");
        // Why the text stayed on the clipboard, such as its window having closed first.
        if (t.error) parts << q(*t.error);
    }
    c.detail = parts.join(QStringLiteral(" \u00B7 "));
    return c;
}

void TranscriptRow::setTranscript(const Transcript& transcript) {
    if (transcript == transcript_) return;
    transcript_ = transcript;
    setContent(contentFor(transcript_, services_));
    buildActions();
}

void TranscriptRow::syncRetry() {
    if (retry_) retry_->setEnabled(services_.dictation->phase().kind == PillPhase::Kind::idle);
}

void TranscriptRow::buildActions() {
    const ActionKinds kinds = kindsOf(transcript_);
    if (!delete_ || !(kinds == kinds_)) {
        kinds_ = kinds;
        // A button may be the one being clicked: let it finish before it goes.
        for (AppButton* old : {copy_, switch_, retry_, delete_}) {
            if (!old) continue;
            old->hide();
            old->deleteLater();
        }
        copy_ = switch_ = retry_ = delete_ = nullptr;
        if (kinds.failed) {
            if (kinds.retry) {
                retry_ = new AppButton(tr("Retry"), {.variant = AppButtonStyle::Variant::secondary, .small = true});
                connect(retry_, &QPushButton::clicked, this, [this] { services_.dictation->retry(transcript_); });
            }
        } else {
            copy_ = new IconButton(QStringLiteral("doc.on.doc"), tr("Copy"));
            connect(copy_, &QPushButton::clicked, this, &TranscriptRow::copy);
            if (kinds.toggle) {
                switch_ = new IconButton(QStringLiteral("arrow.uturn.backward"), QString());
                connect(switch_, &QPushButton::clicked, this, &TranscriptRow::switchText);
            }
        }
        delete_ = new IconButton(QStringLiteral("trash"), tr("Delete"));
        connect(delete_, &QPushButton::clicked, this, &TranscriptRow::remove);
        for (AppButton* button : {copy_, switch_, retry_, delete_}) {
            if (!button) continue;
            addAction(button);
            // Worked from the row's context menu: the list is one Tab stop, not three a row.
            button->setFocusPolicy(Qt::NoFocus);
        }
    }
    // Each button says which dictation it is for, as a screen reader reads it away from its row.
    const QString which =
        QStringLiteral("\u201C") + Kit::isolated(shortened(content().title, quotedTitle)) + QStringLiteral("\u201D");
    if (copy_) copy_->setAccessibleName(tr("Copy %1").arg(which));
    if (retry_) retry_->setAccessibleName(tr("Retry %1").arg(which));
    delete_->setAccessibleName(tr("Delete %1").arg(which));
    if (switch_) {
        switch_->setSymbol(transcript_.useRaw ? QStringLiteral("wand.and.stars") : QStringLiteral("arrow.uturn.backward"));
        setLabel(switch_, transcript_.useRaw ? tr("Show the cleaned-up version") : tr("Show exactly what I said"));
        switch_->setAccessibleName(switch_->accessibleName() + QStringLiteral(": ") + which);
    }
    syncRetry();
}

QMenu* TranscriptRow::showMenu(QPoint at) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("rowMenu"));
    // The switch's tooltip is its plain label; the others' labels are their texts or tooltips.
    const auto add = [menu](AppButton* button, const QString& label) {
        if (!button) return;
        QAction* item = menu->addAction(label);
        item->setEnabled(button->isEnabled());
        connect(item, &QAction::triggered, button, &QAbstractButton::click);
    };
    add(copy_, tr("Copy"));
    if (switch_) add(switch_, transcript_.useRaw ? tr("Show the cleaned-up version") : tr("Show exactly what I said"));
    add(retry_, tr("Retry"));
    add(delete_, tr("Delete"));
    menu->popup(mapToGlobal(at));
    return menu;
}


void TranscriptRow::keyPressEvent(QKeyEvent* event) {
    const bool menuKey = event->key() == Qt::Key_Menu ||
                         (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey) {
        startOnFirst(showMenu(QPoint(16, height() - 4)));
        event->accept();
    } else if (event->matches(QKeySequence::Copy) && copy_) {
        copy_->click();
        event->accept();
    } else {
        ListRow::keyPressEvent(event);
    }
}

void TranscriptRow::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Mouse) showMenu(event->pos());
    else startOnFirst(showMenu(QPoint(16, height() - 4)));
    event->accept();
}

void TranscriptRow::copy() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(shownText(transcript_));
    services_.dictation->show(ToastKind::success, tr("Copied.").toStdString());
}

void TranscriptRow::switchText() {
    Transcript switched = transcript_;
    switched.useRaw = !switched.useRaw;
    services_.store.save(switched);  // the store re-reads and the list hands the row its new state
}

void TranscriptRow::remove() {
    const Transcript gone = transcript_;
    services_.store.remove(gone);
}
