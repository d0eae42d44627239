#pragma once
#include <QString>
#include <optional>

#include "KXNoticeKit/KXNoticeContent.h"

// Our own inline-Markdown reader for notice bodies: emphasis, strong, code spans and links.
// Whitespace stays as written and block syntax ("# ", "> ", "- ") is plain text. Raw HTML,
// autolinks and entities are plain text too. What it cannot read for certain (an unclosed
// code span, an unclosed or spaced link destination, NUL or a lone surrogate) is a failure,
// never a guess: the result is then none and `error` says why.
namespace KXMarkdown {
std::optional<KXStyledText> parseInline(const QString& source, QString* error = nullptr);
}
