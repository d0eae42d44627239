/*
 * Resolves the libarchive functions the unpack needs at run time and hands them out as one table
 * of typed pointers. archiveLib() makes a single attempt through loadArchiveLib() and keeps its
 * outcome, table or reason, for later callers. A load is all or nothing: one absent symbol
 * discards the whole table, so callers need not test single pointers.
 */
#include "updater/KXUpdateArchiveLib.h"

#include <dlfcn.h>

#include <memory>

namespace KXUpdate {

namespace {
// F is deduced from the slot, so the address takes the type ArchiveLib declares; nothing checks
// that `name` matches that field.
template <typename F>
bool bind(void* handle, const char* name, F* slot, QString* missing) {
  *slot = reinterpret_cast<F>(::dlsym(handle, name));
  // Keeps the first absent name: with archive_read_free and archive_entry_perm both lacking, the
  // message names archive_read_free.
  if (!*slot && missing->isEmpty()) *missing = QString::fromLatin1(name);
  return *slot != nullptr;
}
}  // namespace

const ArchiveLib* loadArchiveLib(const char* soname, QString* why) {
  // RTLD_NOW makes an unresolvable function fail here instead of at a call halfway through an
  // unpack.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* detail = ::dlerror();
    *why = QStringLiteral("updates cannot be unpacked: %1 could not be loaded (%2); install the system's libarchive")
               .arg(QString::fromLatin1(soname), detail ? QString::fromLocal8Bit(detail) : QStringLiteral("not found"));
    return nullptr;
  }
  auto lib = std::make_unique<ArchiveLib>();
  QString missing;
  bind(handle, "archive_read_new", &lib->read_new, &missing);
  bind(handle, "archive_read_free", &lib->read_free, &missing);
  bind(handle, "archive_read_support_format_zip", &lib->read_support_format_zip, &missing);
  bind(handle, "archive_read_open_memory", &lib->read_open_memory, &missing);
  bind(handle, "archive_read_next_header", &lib->read_next_header, &missing);
  bind(handle, "archive_read_data_block", &lib->read_data_block, &missing);
  bind(handle, "archive_read_data_skip", &lib->read_data_skip, &missing);
  bind(handle, "archive_error_string", &lib->error_string, &missing);
  bind(handle, "archive_entry_pathname", &lib->entry_pathname, &missing);
  bind(handle, "archive_entry_pathname_utf8", &lib->entry_pathname_utf8, &missing);
  bind(handle, "archive_entry_filetype", &lib->entry_filetype, &missing);
  bind(handle, "archive_entry_hardlink", &lib->entry_hardlink, &missing);
  bind(handle, "archive_entry_symlink", &lib->entry_symlink, &missing);
  bind(handle, "archive_entry_size_is_set", &lib->entry_size_is_set, &missing);
  bind(handle, "archive_entry_size", &lib->entry_size, &missing);
  bind(handle, "archive_entry_perm", &lib->entry_perm, &missing);
  // Stands in for the sixteen results ignored above: it is empty only when every slot was filled.
  if (!missing.isEmpty()) {
    *why = QStringLiteral("updates cannot be unpacked: %1 lacks %2; install libarchive 3.3 or later")
               .arg(QString::fromLatin1(soname), missing);
    ::dlclose(handle);
    return nullptr;
  }
  // The handle stays open: the table is used for the rest of the process.
  return lib.release();
}

const ArchiveLib* archiveLib(QString* why) {
  struct Loaded {
    const ArchiveLib* lib = nullptr;
    QString why;
  };
  // Thread-safe once: the unpack runs on the updater's queue, tests call it from their own.
  static const Loaded loaded = [] {
    Loaded l;
    l.lib = loadArchiveLib("libarchive.so.13", &l.why);
    return l;
  }();
  // A failure is not retried; each caller gets the kept reason, and `why` stays untouched on
  // success.
  if (!loaded.lib) *why = loaded.why;
  return loaded.lib;
}

}  // namespace KXUpdate
