#include "Quillet/Hub/KeyFields.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include "Quillet/Background/Background.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

// The providers' consoles, where a user makes a key.
constexpr const char* kGroqKeys = "https://console.groq.com/keys";
constexpr const char* kAnthropicKeys = "https://console.anthropic.com/settings/keys";

// A text link in accent, underlined while hovered.
class LinkButton : public KitButton {
public:
    LinkButton(const QString& text, QWidget* parent) : KitButton(parent) {
        setText(text);
        setFont(Theme::xs());
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 4, fm.height() + 2};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QFont f = font();
        f.setUnderline(hovered());
        p.setFont(f);
        p.setPen(Theme::accent(this));
        p.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) Kit::focusRing(p, this, rect(), 3);
    }
};

}  // namespace

KeyFields::KeyFields(HubServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    groq_ = makeRow(tr("Groq, for speech to text"), QString::fromLatin1(kGroqKeys));
    anthropic_ = makeRow(tr("Anthropic, for clean-up"), QString::fromLatin1(kAnthropicKeys));
    column->addWidget(groq_.field->parentWidget());
    column->addWidget(anthropic_.field->parentWidget());

    auto* actions = new QHBoxLayout;
    save_ = new AppButton(tr("Save keys"), AppButtonStyle::Variant::secondary, this);
    actions->addWidget(save_, 0, Qt::AlignVCenter);
    actions->addWidget(new Text(tr("Stored in your system keyring."), Theme::xs(), Theme::textMuted, this), 0,
                       Qt::AlignVCenter);
    actions->addStretch(1);
    column->addLayout(actions);

    connect(save_, &QPushButton::clicked, this, &KeyFields::save);
    for (AppField* field : {groq_.field, anthropic_.field})
        connect(field, &AppField::textEdited, this, &KeyFields::sync);
    read();
}

KeyFields::Row KeyFields::makeRow(const QString& title, const QString& url) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    line->addWidget(new Text(title, Theme::sm(), Theme::text, box), 0, Qt::AlignVCenter);
    auto* mark = new QWidget(box);
    auto* markLine = new QHBoxLayout(mark);
    markLine->setContentsMargins(0, 0, 0, 0);
    markLine->setSpacing(3);
    markLine->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 12, Theme::success, mark));
    markLine->addWidget(new Text(tr("Saved"), Theme::xs(), Theme::success, mark));
    mark->setVisible(false);
    line->addWidget(mark, 0, Qt::AlignVCenter);
    line->addStretch(1);
    auto* link = new LinkButton(tr("Get a key"), box);
    connect(link, &QAbstractButton::clicked, this, [this, url] {
        if (services_.openUrl) services_.openUrl(QUrl(url));
    });
    line->addWidget(link, 0, Qt::AlignVCenter);
    column->addLayout(line);

    auto* field = new AppField(tr("Paste your key"), {}, box);
    QLineEdit* edit = field->lineEdit();
    // Masked, and Password mode also keeps it out of copy, cut, drags and assistive technologies' value.
    edit->setEchoMode(QLineEdit::Password);
    edit->setAccessibleName(title);
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    column->addWidget(field);
    return {field, mark};
}

void KeyFields::read() {
    busy_ = true;
    sync();
    background::run(
        this,
        [get = services_.keychainGet] {
            return std::pair{get && get("groq").has_value(), get && get("anthropic").has_value()};
        },
        [this](background::Result<std::pair<bool, bool>> result) { answered(std::move(result)); });
}

void KeyFields::save() {
    if (busy_) return;
    std::string groq = groq_.field->text().toStdString();
    std::string anthropic = anthropic_.field->text().toStdString();
    if (groq.empty() && anthropic.empty()) return;
    // The fields empty at once: what was typed lives only in the job below. That disables the button; a
    // focus it held stays in the form rather than passing on to whatever comes first in the window.
    if (save_->hasFocus()) groq_.field->lineEdit()->setFocus(Qt::OtherFocusReason);
    groq_.field->setText({});
    anthropic_.field->setText({});
    busy_ = true;
    saving_ = true;
    sync();
    background::run(
        this,
        [get = services_.keychainGet, set = services_.keychainSet, groq = std::move(groq),
         anthropic = std::move(anthropic)] {
            // What set answers is not needed: the marks come from what the keyring holds afterwards.
            if (set && !groq.empty()) set("groq", groq);
            if (set && !anthropic.empty()) set("anthropic", anthropic);
            return std::pair{get && get("groq").has_value(), get && get("anthropic").has_value()};
        },
        [this](background::Result<std::pair<bool, bool>> result) { answered(std::move(result)); });
}

void KeyFields::answered(background::Result<std::pair<bool, bool>> result) {
    busy_ = false;
    if (!result.failed()) saved_ = result.get();
    sync();
    emit savedChanged();
    if (std::exchange(saving_, false)) emit keysSaved();
}

void KeyFields::sync() {
    const auto place = [](Row& row, bool saved) {
        row.savedMark->setVisible(saved);
        row.field->lineEdit()->setPlaceholderText(saved ? tr("Paste a new key to replace it") : tr("Paste your key"));
    };
    place(groq_, saved_.first);
    place(anthropic_, saved_.second);
    save_->setEnabled(!busy_ && !(groq_.field->text().isEmpty() && anthropic_.field->text().isEmpty()));
}
