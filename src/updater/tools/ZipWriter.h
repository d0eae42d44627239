#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Writes the zip archives an update host serves: the release tool packs a sealed bundle with it,
// and the suites' stand-in host packs its builds and its malformed archives with the same code.
// Entries go in the order given, with no time stamps, so one input gives the same bytes.
namespace zipwriter {

struct Entry {
  QString name;  // the path inside the archive
  enum Kind { File, Folder, Link, Fifo } kind = File;
  QByteArray data;  // a link's target for Link
  int mode = 0644;
  qint64 declaredSize = -1;  // a file entry may announce any size; -1 announces its data's
};

QByteArray zip(const QList<Entry>& entries);

// Every file and folder below `root`, sorted by path and named relative to it, with the modes
// the updater gives what it unpacks: folders 0755, files 0755 when executable, else 0644.
// Nothing, with the reason in `why` when given, for a link or any other kind of entry, and for
// a file that cannot be read.
std::optional<QList<Entry>> entriesBelow(const QString& root, QString* why);

}  // namespace zipwriter
