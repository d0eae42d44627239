#pragma once
#include <sys/types.h>
#include <QString>

#include "platform/OwnedFd.h"

namespace platform {

// A folder only this user can enter: opened without following a link, made (owner-only, with its
// parents) when missing and asked to, refused when it is not a folder or belongs to another user,
// and made owner-only when it is ours but open to others and `restrictMode` allows it. The mode is
// changed on the folder that was looked at (the same device and inode), never on what a link
// swapped in meanwhile. Without `restrictMode` a folder open to others is taken as it is: for one
// inside a folder that already keeps everyone else out, whose mode is not ours to change.
struct PrivateFolder {
  enum class Fault {
    none,
    missing,         // not there, and not asked to make it
    cannotMake,      // it, or a folder on its way, could not be made (`error` says why)
    notAFolder,      // something else sits at the path (a file, a link)
    anotherOwner,    // a folder of another user (`owner`), also one closed to us
    cannotRestrict,  // ours, open to others, and its mode could not be changed (`error` says why)
  };
  OwnedFd fd;
  Fault fault = Fault::none;
  int error = 0;
  uid_t owner = 0;
  explicit operator bool() const { return fault == Fault::none; }
};

PrivateFolder openPrivateFolder(const QString& path, bool create, bool restrictMode = true);

}  // namespace platform
