#pragma once
#include <QFont>
#include <QString>
#include <QStringList>

namespace platform {

// How a plain text breaks into lines in a width, for views that draw wrapped text themselves:
// between words where it can, anywhere inside a word wider than the line (a long address, a run
// of one letter), and at each line break of the text. A floor that draws links Gui itself.
namespace TextLines {
// The lines of `text` in `width` pixels of `font`, each trimmed; an empty line of the text stays
// an empty line. With `most` above 0, at most that many: where the text needs more, the last one
// takes the rest of it, its line breaks as spaces, cut with an ellipsis where it runs out of room.
QStringList wrap(const QString& text, const QFont& font, int width, int most = 0);
}  // namespace TextLines

}  // namespace platform
