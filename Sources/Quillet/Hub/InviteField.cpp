#include "Quillet/Hub/InviteField.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <utility>

#include "Quillet/API/APIError.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/SymbolLabel.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// Only spaces and tabs: the button stays off for a code made of nothing else.
bool blank(const QString& text) {
    for (QChar c : text)
        if (c != u' ' && c != u'\t') return false;
    return true;
}

}  // namespace

InviteField::InviteField(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* intro = new Text(tr("Got an invite code from the person who shared Tavro? Enter it and you're done: no accounts "
                              "or keys needed."),
                           Theme::sm(), Theme::textMuted, this);
    intro->setWrap(true);
    column->addWidget(intro);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    field_ = new AppField({}, {}, this);
    field_->setMaximumWidth(240);
    field_->lineEdit()->setAccessibleName(tr("Invite code"));
    // A paste longer than a code is refused whole, never cut to a code that was not given.
    field_->setMaxCharacters(
        maxCodeLength,
        tr("That's longer than an invite code can be (at most %1 characters). Paste the code alone.").arg(maxCodeLength));
    row->addWidget(field_, 1, Qt::AlignVCenter);
    button_ = new AppButton(tr("Use code"), AppButtonStyle::Variant::primary, this);
    button_->setObjectName(QStringLiteral("check"));
    row->addWidget(button_, 0, Qt::AlignTop);
    row->addStretch(1);
    column->addLayout(row);

    statusRow_ = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), {}, Theme::success, this);
    column->addWidget(statusRow_);

    connect(field_, &AppField::textEdited, this, [this](const QString& text) {
        code_ = text;
        sync();
    });
    connect(field_->lineEdit(), &QLineEdit::returnPressed, this, &InviteField::check);
    connect(button_, &QPushButton::clicked, this, &InviteField::check);
    sync();
    // Whether a code is stored: the keyring may wait on an unlock prompt, so it is asked off the main thread.
    reading_ = background::run(
        this, [get = services_.keychainGet] { return get && get("invite").has_value(); },
        [this](background::Result<bool> result) {
            if (!result.failed() && !std::exchange(savedHere_, false)) saved_ = result.get();
            sync();
        });
}

InviteField::~InviteField() {
    job_.cancel();
    reading_.cancel();
}

void InviteField::check() {
    const QString code = code_.trimmed().toUpper();
    if (code.isEmpty() || checking_) return;
    checking_ = true;
    problem_.reset();
    // The button disables while the check runs; a focus it held goes back to the field.
    if (button_->hasFocus()) field_->lineEdit()->setFocus(Qt::OtherFocusReason);
    sync();
    // The relay's check, then the keyring's store, both off the main thread: the code is stored only once
    // the relay has accepted it, and the field keeps it until the keyring has taken it.
    job_ = background::run(
        this,
        [check = services_.checkInvite, set = services_.keychainSet, code = code.toStdString()](std::stop_token stop) {
            Checked checked{check(code, stop), Keychain::Answer(false)};
            throwIfCancelled(stop);
            if (set) checked.stored = set("invite", code);
            return checked;
        },
        [this](background::Result<Checked> result) {
            checking_ = false;
            bool accepted = false;
            try {
                const Checked checked = result.get();
                if (checked.stored.stored()) {
                    saved_ = true;
                    savedHere_ = true;
                    code_.clear();
                    field_->setText({});
                    // The name comes from the relay: it is only ever painted as plain text.
                    status_ = tr("You're in, ") + QString::fromStdString(checked.name) + tr(". Cloud mode is ready.");
                    accepted = true;
                } else {
                    problem_ = tr("The code works, but it couldn't be saved: ") +
                               QString::fromStdString(Keychain::reason(*checked.stored.problem));
                }
            } catch (const CancellationError&) {
                // The view is going away.
            } catch (const std::exception& e) {
                problem_ = QString::fromUtf8(e.what());
            }
            sync();
            if (accepted) emit codeSaved();
        });
}

QString InviteField::statusText() const { return statusRow_->isVisibleTo(this) ? statusRow_->text() : QString(); }

void InviteField::sync() {
    field_->lineEdit()->setPlaceholderText(saved_ ? tr("Enter a new code to replace yours") : tr("ABCD-EFGH"));
    field_->setError(problem_);
    button_->setText(checking_ ? tr("Checking…") : tr("Use code"));
    button_->setEnabled(!checking_ && !blank(code_));
    button_->updateGeometry();
    if (status_) statusRow_->setText(*status_);
    else if (saved_) statusRow_->setText(tr("Invite code saved"));
    statusRow_->setVisible(status_ || saved_);
}
