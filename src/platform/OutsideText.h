#pragma once
#include <QString>

namespace platform {

// A text a server, a file or another process hands us, made fit to show: the explicit direction
// controls (embeddings, overrides, isolates: U+202A..U+202E, U+2066..U+2069) are dropped, so none
// can turn our own text around it or itself, other control characters (C0 but line feeds, DEL,
// C1) become spaces, and a text longer than `maxCharacters` is cut there (never inside a
// surrogate pair) and ends in "…". Every text from outside passes it before it is shown; a
// caller that cuts by its own rule passes the text's size.
QString outsideText(const QString& text, qsizetype maxCharacters = 300);

}  // namespace platform
