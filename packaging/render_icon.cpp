// Build-time tool: writes the window's icon as the PNG files of the desktop entry, drawn by
// the same code as the icon the window shows.
//
//   kesto-render-icon OUTPUT_FOLDER SIZE...   ->   OUTPUT_FOLDER/kesto-prog-SIZE.png

#include "app/icons.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER SIZE...\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "%s: cannot make the folder %s\n", argv[0], argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLatin1(argv[i]).toInt(&ok);
    if (!ok || size < 8 || size > 1024) {
      std::fprintf(stderr, "%s: \"%s\" is not an icon size (8 to 1024)\n", argv[0], argv[i]);
      return 2;
    }
    const QString file = folder.filePath(QStringLiteral("kesto-prog-%1.png").arg(size));
    if (!kesto::WindowIconImage(size).save(file, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
      return 1;
    }
  }
  return 0;
}
