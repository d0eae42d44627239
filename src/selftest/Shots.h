#pragma once
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

namespace Shots {
// "--shot <dir>": renders the named screens in light and dark as PNG files into dir and returns
// 0 when every shot was written and none came out blank, else 1.
int run(const QString& dir);
// Distinct colours over every second row and column, stopping once more than 5000 are seen;
// 0 for an image without pixels.
int distinctColors(const QImage& image);

// One run's record: writes each image as <name>-<light|dark>.png, judges it, prints its line,
// and at the end prints the failures and the summary.
class Session {
 public:
  // Fewer sampled colours than this and a shot is taken for blank.
  static constexpr int kBlankBelow = 40;

  explicit Session(QString dir) : dir_(std::move(dir)) {}
  // A null image is a failure with no file; a blank one is written and still fails.
  void shoot(const QString& name, bool dark, QSize size, const QImage& image);
  void fail(const QString& text) { failures_ << text; }
  const QStringList& failures() const { return failures_; }
  const QStringList& written() const { return written_; }
  // Prints "FAIL  <text>" for each failure and the summary line; returns the exit code.
  int finish() const;

  static void print(const QString& line);

 private:
  QString dir_;
  QStringList failures_;
  QStringList written_;
};
}  // namespace Shots
