#pragma once
#include <QByteArray>
#include <QJsonDocument>

namespace platform {

// A JSON body from a server, parsed so that one number out of range never costs the whole body.
// Qt's parser refuses a body that holds a number no double holds (1e400, or a run of 400 digits);
// here such a number reads as null (past the largest double) or 0 (below the smallest), and the
// rest of the body reads as Qt reads it: a stray number in a row nobody reads never hides the
// row that matters.
enum class LongWhole {
  // A whole number past 64 bits stays a number (its nearest double) while a double holds it.
  asNumber,
  // A whole number past 64 bits reads as its digits, a text, so an id of 20 digits keeps every
  // one of them.
  asText,
};
QJsonDocument jsonBody(const QByteArray& body, QJsonParseError* error = nullptr,
                       LongWhole longWhole = LongWhole::asNumber);

}  // namespace platform
