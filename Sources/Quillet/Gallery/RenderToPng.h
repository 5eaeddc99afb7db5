#pragma once
// Draws a view into a PNG file, in the light or the dark appearance, whatever the application's own
// appearance is. Works headless (QT_QPA_PLATFORM=offscreen): the view is laid out and painted as a
// window that never shows on a screen.

#include <QImage>
#include <QSize>
#include <QString>

class QWidget;

// Renders `widget` (a top-level widget; it becomes one) at `size`, or at its own fitting size when `size` is
// empty (its preferred width, and the height that width needs). Returns the picture; a null image when the
// widget cannot be drawn.
QImage renderToImage(QWidget& widget, QSize size, bool dark);

// renderToImage, saved as PNG at `path`. False when the file cannot be written.
bool renderToPng(QWidget& widget, const QString& path, QSize size, bool dark);
// renderToPng for the command-line modes: each file written is listed on standard output, its path on a
// line of its own.
bool renderListed(QWidget& widget, const QString& path, QSize size, bool dark);

// The fitting size renderToImage uses for an empty size.
QSize fittingSize(const QWidget& widget);
