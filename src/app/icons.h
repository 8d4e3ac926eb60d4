#pragma once
// The window's pictures, drawn in code: tool bar icons (normal, hot and disabled looks),
// the START button's picture, the logo of the left panel and the window icon.
// They carry no behaviour.

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace kesto {

QIcon OpenFileIcon();   // "Open File": a folder
QIcon ExitIcon();       // "Exit": a door with an arrow
QIcon TestIcon();       // "Start Test": a probe tick
QIcon RecordsIcon();    // "Records": a sheet with a bar chart
QIcon StartIcon();      // START: a chip with a lightning arrow
QIcon WindowIcon();     // the programmer box
// The window icon's picture at one size (square), drawn without a display: the installed
// icon files are made from it at build time.
QImage WindowIconImage(int size);
QPixmap LogoPixmap(int width, int height);  // Image1: box and chip, transparent background

}  // namespace kesto
