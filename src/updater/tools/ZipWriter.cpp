/*
 * Builds zip archives in memory with libarchive and gathers the entries for them from a folder on
 * disk. entriesBelow turns a folder tree into a sorted list of Entry values, and zip writes such a
 * list, or one made by hand, in its given order. The two differ in strictness: entriesBelow
 * refuses links and special files, while zip also writes links and fifos.
 */
#include "updater/tools/ZipWriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace zipwriter {

QByteArray zip(const QList<Entry>& entries) {
  QByteArray out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // libarchive hands its output to the callback, which appends it to `out` and returns the full
  // count to say that all was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<QByteArray*>(data)->append(static_cast<const char*>(buf), qsizetype(n));
        return la_ssize_t(n);
      },
      nullptr);
  for (const Entry& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, z.name.toUtf8().constData());
    switch (z.kind) {
      case Entry::File: archive_entry_set_filetype(e, AE_IFREG); break;
      case Entry::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Entry::Link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, z.data.constData());
        break;
      case Entry::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_entry_set_perm(e, mode_t(z.mode));
    // `declaredSize` replaces the real length in the header only: 3 bytes of data with a declared
    // size of 10 announce 10, yet 3 are passed on.
    if (z.kind == Entry::File) archive_entry_set_size(e, z.declaredSize >= 0 ? z.declaredSize : z.data.size());
    archive_write_header(a, e);
    if (z.kind == Entry::File && !z.data.isEmpty()) archive_write_data(a, z.data.constData(), size_t(z.data.size()));
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory through the callback, so `out` is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::optional<QList<Entry>> entriesBelow(const QString& root, QString* why) {
  // Named from an absolute path: QDir takes a relative path as one below the folder itself.
  const QDir top(QFileInfo(root).absoluteFilePath());
  // Links to folders are listed but not entered. The System flag brings in fifos and broken links,
  // so they are refused below instead of being silently left out.
  QDirIterator it(top.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  QStringList paths;
  while (it.hasNext()) paths << it.next();
  // The iterator promises no order. Sorting makes the list repeatable and puts a folder before its
  // contents, as "a" sorts before "a/b".
  paths.sort();
  QList<Entry> entries;
  for (const QString& p : paths) {
    const QFileInfo fi(p);
    Entry z;
    z.name = top.relativeFilePath(p);
    // isDir and isFile look through a link at its target, so links must be excluded separately.
    if (fi.isDir() && !fi.isSymLink()) {
      z.kind = Entry::Folder;
      z.mode = 0755;
    } else if (fi.isFile() && !fi.isSymLink()) {
      QFile f(p);
      if (!f.open(QIODevice::ReadOnly)) {
        if (why) *why = "cannot read " + p;
        return std::nullopt;
      }
      z.data = f.readAll();
      z.mode = fi.isExecutable() ? 0755 : 0644;
    } else {
      if (why) *why = p + " is neither a file nor a folder";
      return std::nullopt;
    }
    entries << z;
  }
  return entries;
}

}  // namespace zipwriter
