#pragma once
// Stands in for the desktop's browser (QDesktopServices::setUrlHandler): the URLs it was
// asked to open.

#include <QList>
#include <QObject>
#include <QUrl>

namespace kesto::test {

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace kesto::test
