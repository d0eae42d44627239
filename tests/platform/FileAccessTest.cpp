// The small files read through FileAccess: a file far larger than any of them is refused with a
// reason, not read into memory whole.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/FileAccess.h"

TEST(FileAccess, AFileLargerThanTheLimitIsRefusedAndASmallOneRead) {
  QTemporaryDir dir;
  struct Row {
    const char* name;
    qint64 size;
    bool read;
  };
  // Sparse: the size is claimed without the disk holding it.
  for (const Row& r : {Row{"a list of a few lines", 100, true}, Row{"a 64 MB file", 64LL * 1024 * 1024, false}}) {
    const QString path = dir.filePath(r.name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(r.size)) << r.name;
    f.close();
    QString why;
    const std::optional<QByteArray> bytes = platform::FileAccess::readRegular(path, false, &why);
    EXPECT_EQ(bytes.has_value(), r.read) << r.name;
    if (r.read) {
      EXPECT_EQ(bytes->size(), r.size) << r.name;
      EXPECT_TRUE(why.isEmpty()) << r.name;
    } else {
      EXPECT_EQ(why, path + " is larger than 4 MB") << r.name;
    }
  }
}
