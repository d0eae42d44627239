#pragma once
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

// The C library's number conventions of another locale (a decimal comma under de_DE and tr_TR),
// as a person's session sets them: the locale is made from the system's locale sources into a
// folder of this object's own (no root, nothing installed) and LC_NUMERIC switched to it. The
// previous conventions come back when it goes.
class NumericLocale {
 public:
  // `name` as the sources name it: "de_DE", "tr_TR".
  explicit NumericLocale(const char* name) {
    if (!dir_.isValid()) {
      why_ = "no temporary folder for the locale";
      return;
    }
    const QString full = QString::fromLatin1(name) + ".UTF-8";
    QProcess make;
    make.start("localedef", {"-i", QString::fromLatin1(name), "-f", "UTF-8", dir_.path() + '/' + full});
    if (!make.waitForFinished(120000) || make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0) {
      why_ = "localedef could not make " + full.toStdString() +
             " (scripts/setup installs the locales package): " + make.readAllStandardError().toStdString();
      return;
    }
    if (const char* p = std::getenv("LOCPATH")) oldPath_ = p;
    if (const char* was = std::setlocale(LC_NUMERIC, nullptr)) oldNumeric_ = was;
    setenv("LOCPATH", qPrintable(dir_.path()), 1);
    if (!std::setlocale(LC_NUMERIC, qPrintable(full))) {
      why_ = "the C library did not take " + full.toStdString();
      restore();
      return;
    }
    active_ = true;
  }
  ~NumericLocale() {
    if (active_) restore();
  }
  NumericLocale(const NumericLocale&) = delete;
  NumericLocale& operator=(const NumericLocale&) = delete;

  // Empty once the locale is in effect, else what stopped it.
  const std::string& missing() const { return why_; }
  // The locale's decimal separator, as the C library now writes it.
  static std::string decimalPoint() { return std::localeconv()->decimal_point; }

 private:
  void restore() {
    std::setlocale(LC_NUMERIC, oldNumeric_.c_str());
    if (oldPath_) setenv("LOCPATH", oldPath_->c_str(), 1);
    else unsetenv("LOCPATH");
  }

  QTemporaryDir dir_;
  std::string why_;
  bool active_ = false;
  std::string oldNumeric_ = "C";
  std::optional<std::string> oldPath_;
};
