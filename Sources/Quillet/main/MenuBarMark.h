#pragma once
// The tray's and every window's icon: the brand mark in its own colours (a white speech bubble with the cursor bar on the brand
// tile), so it reads on light and dark panels alike; a mask glyph would take the panel's text colour only
// where the panel tints it, and stays black on dark panels that do not.

#include <QIcon>
#include <QImage>

// The mark at `pixels` × `pixels`, transparent outside the tile's rounded corners.
QImage menuBarMarkImage(int pixels);
// The mark at the sizes panels, title bars and task switchers ask for, 16 to 256 pixels.
QIcon menuBarMark();
