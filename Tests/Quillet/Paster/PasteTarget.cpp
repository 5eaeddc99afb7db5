// A window with one focused line edit, driven by the paster's tests over stdin/stdout (one command or
// report per line; texts and data travel as hex).
//   start:        paste-target [--password] [--text HEX]      prints "ready" once the window is active
//   reports:      "text HEX" whenever the line edit's text changes
//   "clip MIME"   prints "clip HEX", or "clip -" when the clipboard has no such type
//   "copy MIME HEX" puts the data on the clipboard; prints "copied"
#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("paste-target");
    QLineEdit edit;
    edit.setWindowTitle("paste target");
    edit.setAccessibleName("target field");
    const QStringList args = app.arguments();
    if (args.contains("--password")) edit.setEchoMode(QLineEdit::Password);
    if (const auto i = args.indexOf("--text"); i >= 0 && i + 1 < args.size())
        edit.setText(QString::fromUtf8(QByteArray::fromHex(args[i + 1].toLatin1())));
    edit.resize(300, 40);
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    edit.end(false);

    QObject::connect(&edit, &QLineEdit::textChanged,
                     [](const QString& t) { say("text " + t.toUtf8().toHex()); });
    bool ready = false;
    auto announce = [&] {
        if (!ready && edit.hasFocus() && QGuiApplication::focusWindow()) {
            ready = true;
            say("ready");
        }
    };
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, announce);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, announce);
    poll.start(20);

    QByteArray pendingInput;
    auto command = [&](const QByteArray& line) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (words.value(0) == "clip" && words.size() == 2) {
            const QMimeData* md = clipboard->mimeData();
            const QString type = QString::fromLatin1(words[1]);
            say(md && md->hasFormat(type) ? "clip " + md->data(type).toHex() : QByteArray("clip -"));
        } else if (words.value(0) == "copy" && words.size() == 3) {
            auto* md = new QMimeData;
            md->setData(QString::fromLatin1(words[1]), QByteArray::fromHex(words[2]));
            clipboard->setMimeData(md);
            say("copied");
        } else {
            say("error");
        }
    };
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[1 << 16];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pendingInput.append(buf, n);
        for (qsizetype nl; (nl = pendingInput.indexOf('\n')) >= 0;) {
            const QByteArray line = pendingInput.left(nl);
            pendingInput.remove(0, nl + 1);
            command(line);
        }
    });
    return app.exec();
}
