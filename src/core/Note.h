#pragma once
#include <QString>

// What a user action says when it ends. The model hands it on as text in which a leading "!"
// marks an error; a view shows the text without the mark, in the error colour.
struct Note {
  enum class Kind { info, error };
  Kind kind = Kind::info;
  QString text;

  static Note parse(const QString& raw) {
    if (raw.startsWith(QLatin1Char('!'))) return {Kind::error, raw.mid(1)};
    return {Kind::info, raw};
  }
  // The text of an error note.
  static QString marked(const QString& error) { return QLatin1Char('!') + error; }
  bool isError() const { return kind == Kind::error; }
};
