/*
 * Real changes are made in temporary folders, then the event loop is turned until the watch
 * reports them. The first test gathers the batches passed to onChanges into one list, so how
 * changes are split into batches does not matter. The second deletes the watch inside its own
 * handler.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "platform/FileWatch.h"
#include "support/Spin.h"

using platform::FileWatch;

namespace {
// Extra bits do not spoil a match: asking for Created also accepts Created with IsFolder, while
// asking for both needs both.
bool has(const std::vector<FileWatch::Change>& seen, int watch, uint32_t events, const QString& name) {
  return std::any_of(seen.begin(), seen.end(), [&](const FileWatch::Change& c) {
    return c.watch == watch && (c.events & events) == events && c.name == name;
  });
}

// The file is closed when f leaves scope, which brings about the ClosedWritten report.
void write(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}
}  // namespace

TEST(FileWatch, ReportsAFoldersEntriesByNameAndTheEndOfItsWatch) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.path() + "/watched";
  ASSERT_TRUE(QDir().mkpath(folder));
  write(home.path() + "/plain");

  FileWatch w;
  ASSERT_TRUE(w.valid());
  std::vector<FileWatch::Change> seen;
  w.onChanges = [&](const std::vector<FileWatch::Change>& batch) {
    seen.insert(seen.end(), batch.begin(), batch.end());
  };
  const uint32_t events = FileWatch::Created | FileWatch::ClosedWritten | FileWatch::Deleted | FileWatch::SelfDeleted;
  const int id = w.add(folder, events, true);
  ASSERT_GE(id, 0);
  EXPECT_EQ(w.add(folder, events, true), id);
  EXPECT_EQ(w.add(home.path() + "/missing", events), -1);
  // With true as the third argument, an existing plain file is refused.
  EXPECT_EQ(w.add(home.path() + "/plain", events, true), -1);

  write(folder + "/shot.png");
  ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
  // The subfolder is made last, so once its report is in, those for shot.png are expected without
  // a further wait.
  ASSERT_TRUE(spinUntil([&] { return has(seen, id, FileWatch::Created | FileWatch::IsFolder, "sub"); }));
  EXPECT_TRUE(has(seen, id, FileWatch::Created, "shot.png"));
  EXPECT_TRUE(has(seen, id, FileWatch::ClosedWritten, "shot.png"));

  ASSERT_TRUE(QDir(folder).removeRecursively());
  ASSERT_TRUE(spinUntil([&] { return has(seen, id, FileWatch::Ended, QString()); }));
  EXPECT_TRUE(has(seen, id, FileWatch::Deleted, "shot.png"));
  EXPECT_TRUE(has(seen, id, FileWatch::SelfDeleted, QString()));
}

// A watcher that stops watching when its file goes ends the watch from inside the handler.
TEST(FileWatch, AHandlerMayDestroyTheWatch) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  auto* w = new FileWatch;
  ASSERT_GE(w->add(home.path(), FileWatch::Created, true), 0);
  int calls = 0;
  w->onChanges = [&](const std::vector<FileWatch::Change>&) {
    ++calls;
    delete w;
    w = nullptr;
  };
  write(home.path() + "/a");
  ASSERT_TRUE(spinUntil([&] { return w == nullptr; }));
  // A change after the deletion must not reach the handler again.
  write(home.path() + "/b");
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}
