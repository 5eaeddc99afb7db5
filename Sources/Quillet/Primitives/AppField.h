#pragma once
// A single-line text field with an inline error under it.
//
//   auto* word = new AppField(tr("Word or name"));
//   connect(word, &AppField::textEdited, this, [this](const QString& t) { draft = t; });
//   word->setError(tr("Type a word first."));   // nullopt hides it
//
//   search->setLimit(30000, tr("Searches stop at 30,000 characters."));
//   key->setMaxCharacters(256, tr("That's longer than a key can be."));
//
// The field shows the placeholder while empty; it validates nothing, but with a limit it takes no more
// than that many characters (typed or pasted: a paste is cut there) and shows `message` in a muted line
// under it while the text is at the limit. With a maximum instead, nothing is ever cut: an edit that
// would make the text longer (a key typed, a paste, a drop, an input method's text) is refused whole,
// the text stays as it was, and `message` shows as the error until the next edit. While the error has a
// value (even an empty one) the outline is danger-coloured and one more line, the error text, follows
// below.

#include <QWidget>
#include <optional>

class QLineEdit;
class Text;

class AppField : public QWidget {
    Q_OBJECT
public:
    explicit AppField(const QString& placeholder, const QString& text = {}, QWidget* parent = nullptr);

    QString text() const;
    // Changes the text only when it differs, so the caret stays where it is.
    void setText(const QString& text);

    void setLimit(int characters, const QString& message);
    // The limit's message is showing.
    bool atLimit() const;

    // `characters` counts user-perceived characters (an emoji with its skin tone is one).
    void setMaxCharacters(int characters, const QString& message);
    // The message of the last edit refused for its length, until the next edit.
    const std::optional<QString>& refusal() const { return refusal_; }

    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> error);

    // The editor inside, for password echo, validators or focus.
    QLineEdit* lineEdit() const { return edit_; }

signals:
    // Every edit the user makes (not changes through setText).
    void textEdited(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Box;
    class Editor;
    void refuse();
    void showError();

    Box* box_;
    Editor* editor_;
    QLineEdit* edit_;
    Text* errorText_;
    Text* limitText_;
    std::optional<QString> error_;
    std::optional<QString> refusal_;
    QString maxMessage_;
};
