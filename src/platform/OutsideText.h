#pragma once
#include <QString>

namespace platform {

// A text a server or a file hands us, made fit to show: the explicit direction controls
// (embeddings, overrides, isolates: U+202A..U+202E, U+2066..U+2069) are dropped, so none can turn
// our own text around it or itself, other control characters but line feeds become spaces, and
// a text longer than `maxCharacters` is cut there (never inside a surrogate pair) and ends in
// "…".
QString outsideText(const QString& text, qsizetype maxCharacters = 300);

}  // namespace platform
