// quillet-gallery <folder>: renders the component gallery to gallery-light.png and gallery-dark.png in
// <folder>, headless, and exits 0; 1 with a message when a picture cannot be written.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "Quillet/DevTools/Gallery.h"
#include "Quillet/DevTools/RenderToPng.h"
#include "Quillet/Theme/Theme.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillet-gallery <folder>\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Theme::install(app);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "quillet-gallery: cannot create %s\n", argv[1]);
        return 1;
    }
    for (const bool dark : {false, true}) {
        Gallery gallery;
        const QString path = folder.filePath(dark ? QStringLiteral("gallery-dark.png") : QStringLiteral("gallery-light.png"));
        if (!renderToPng(gallery, path, QSize(), dark)) {
            std::fprintf(stderr, "quillet-gallery: cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
