#pragma once
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

// Changes to files and folders as the system reports them, without polling. A watch is on one
// path; a watch on a folder also reports the entries inside it by name. Changes are read on the
// thread the FileWatch lives on, from its event loop, and handed over in batches: everything
// readable at that moment at once, in the order it happened.
class FileWatch : public QObject {
  Q_OBJECT
 public:
  enum Event : uint32_t {
    Modified = 0x1,       // the file's content changed
    ClosedWritten = 0x2,  // a file opened for writing was closed
    Created = 0x4,        // an entry appeared in the folder
    Deleted = 0x8,        // an entry was removed from the folder
    MovedIn = 0x10,       // an entry was moved into the folder
    MovedOut = 0x20,      // an entry was moved out of the folder
    SelfDeleted = 0x40,   // the watched path itself was removed
    SelfMoved = 0x80,     // the watched path itself was moved
    // Set on reported changes only:
    IsFolder = 0x100,  // the entry named is a folder
    Ended = 0x200,     // the watch is gone (its path removed, moved away or unmounted)
    Overflow = 0x400,  // changes were lost; the change names no watch
  };
  struct Change {
    int watch;        // as add() returned it; -1 for Overflow
    uint32_t events;  // Event bits
    QString name;     // the entry inside a watched folder; empty for the watched path itself
  };

  explicit FileWatch(QObject* parent = nullptr);
  ~FileWatch() override;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // False when the system gave no watch facility; then every add() fails.
  bool valid() const { return fd_ >= 0; }
  // A watch for `events` (Event bits) on `path`, or -1 when the path is not there (or is not
  // a folder, with `folderOnly`). Adding a path again returns the same watch.
  int add(const QString& path, uint32_t events, bool folderOnly = false);
  void remove(int watch);

  // Called with each batch. It may destroy this FileWatch.
  std::function<void(const std::vector<Change>&)> onChanges;

 private:
  void readChanges();
  int fd_ = -1;
};

}  // namespace platform
