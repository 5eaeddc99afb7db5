// LaunchBench's same-run reference: a minimal Qt widgets program with a window of the main window's size
// (920 x 620, centred, a line of text) that Ctrl+Q quits. With --exit it ends as soon as its application
// object exists, what any Qt program's second launch costs before it can hand over.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--exit") == 0) return 0;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Launch reference"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A window of the main window's size")), 0, Qt::AlignCenter);
    auto* quit = new QAction(&window);
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QObject::connect(quit, &QAction::triggered, &app, &QCoreApplication::quit);
    window.addAction(quit);
    window.resize(920, 620);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    return QApplication::exec();
}
