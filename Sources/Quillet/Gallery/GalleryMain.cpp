// quillet-gallery <folder>: renders the component gallery to gallery-light.png and gallery-dark.png in
// <folder>, headless, without the rest of the program.
#include <QApplication>
#include <cstdio>

#include "Quillet/Gallery/Gallery.h"
#include "Quillet/Theme/Theme.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillet-gallery <folder>\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Theme::install(app);
    return renderGallery(QString::fromLocal8Bit(argv[1]));
}
