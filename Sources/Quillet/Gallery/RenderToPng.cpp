/*
 * Shows a widget as an unseen window in the asked appearance, grabs it and saves the result; each
 * later function wraps the one before it, so a path is listed only once its file is written.
 */
#include "Quillet/Gallery/RenderToPng.h"

#include <iostream>

#include <QApplication>
#include <QLayout>
#include <QWidget>

#include "Quillet/Theme/Theme.h"

QSize fittingSize(const QWidget& widget) {
    const QSize hint = widget.sizeHint().expandedTo(widget.minimumSizeHint());
    const int width = std::clamp(hint.width(), widget.minimumWidth(), widget.maximumWidth());
    // Measured at the clamped width, since text that wraps there may need more height than the
    // hint says.
    const int height = widget.hasHeightForWidth() ? widget.heightForWidth(width) : hint.height();
    return {width, std::clamp(height, widget.minimumHeight(), widget.maximumHeight())};
}

QImage renderToImage(QWidget& widget, QSize size, bool dark) {
    // Leaving its parent, the widget is no longer deleted by it.
    if (!widget.isWindow()) widget.setParent(nullptr);
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    Theme::setWindowAppearance(&widget, dark);
    widget.show();
    if (QLayout* layout = widget.layout()) layout->activate();
    // Empty means a width or height of zero or less.
    widget.resize(size.isEmpty() ? fittingSize(widget) : size);
    // Let nested layouts settle at the final size before painting.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        if (QLayout* layout = widget.layout()) layout->activate();
    }
    QImage image = widget.grab().toImage();
    widget.hide();
    return image;
}

bool renderToPng(QWidget& widget, const QString& path, QSize size, bool dark) {
    const QImage image = renderToImage(widget, size, dark);
    return !image.isNull() && image.save(path, "PNG");
}

bool renderListed(QWidget& widget, const QString& path, QSize size, bool dark) {
    if (!renderToPng(widget, path, size, dark)) return false;
    std::cout << path.toStdString() << std::endl;
    return true;
}
