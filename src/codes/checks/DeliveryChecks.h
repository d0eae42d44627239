#pragma once
#include <QString>

#include "platform/CheckRow.h"

namespace codes {
// The delivery matcher and package sources on fixed texts and lists.
selftest::Rows deliveryChecks();
// The first n characters (grapheme clusters) of a text, for check names.
QString firstCharacters(const QString& s, int n);
}  // namespace codes
