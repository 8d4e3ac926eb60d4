// The account the records name: the system's, whatever the environment says.
#include "base/os_user.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace kesto {
namespace {

TEST(OsUserTest, IsTheSystemsAccountNotTheEnvironmentsName) {
  qputenv("USER", "someone-else");
  qputenv("USERNAME", "someone-else");
  const QString name = OsUserName();
  EXPECT_NE(name, QStringLiteral("someone-else"));
  EXPECT_FALSE(name.isEmpty());
#ifndef Q_OS_WIN
  QProcess id;
  id.start(QStringLiteral("id"), {QStringLiteral("-un")});
  ASSERT_TRUE(id.waitForFinished(30000));
  EXPECT_EQ(name, QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed());
#endif
}

}  // namespace
}  // namespace kesto
