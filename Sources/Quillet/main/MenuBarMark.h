#pragma once
// The tray icon: a speech bubble with a vertical bar punched out of it, drawn as a mask so the panel
// tints it.

#include <QIcon>
#include <QImage>

// The mark at `pixels` × `pixels` (18 at scale 1), transparent where the bar is punched out.
QImage menuBarMarkImage(int pixels);
QIcon menuBarMark();
