#pragma once
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <utility>
#include <vector>

namespace temp_home_detail {
// Adding a variable to the environment reallocates glibc's array of them and frees the old one,
// under any thread reading it at the time (Qt's threads read variables as they start). Replacing a
// variable that exists swaps one pointer and frees nothing. So each variable TempHome sets exists
// before main, when no other thread runs, holding what an unset one means.
inline const bool kReserved = [] {
  const char* home = std::getenv("HOME");
  const QByteArray h = home ? QByteArray(home) : QDir::homePath().toLocal8Bit();
  if (!home) setenv("HOME", h.constData(), 0);
  const std::pair<const char*, const char*> defaults[] = {{"XDG_DATA_HOME", "/.local/share"},
                                                          {"XDG_CONFIG_HOME", "/.config"},
                                                          {"XDG_CACHE_HOME", "/.cache"},
                                                          {"XDG_STATE_HOME", "/.local/state"}};
  for (const auto& [name, tail] : defaults)
    if (!std::getenv(name)) setenv(name, (h + tail).constData(), 0);
  return true;
}();
}  // namespace temp_home_detail

// Points HOME and the XDG folders at a fresh temporary folder for the life of the object.
class TempHome {
 public:
  TempHome() {
    const QString root = dir_.path();
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) save(v);
    save("HOME");
    setenv("HOME", qPrintable(root), 1);
    setenv("XDG_DATA_HOME", qPrintable(root + "/data"), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(root + "/config"), 1);
    setenv("XDG_CACHE_HOME", qPrintable(root + "/cache"), 1);
    setenv("XDG_STATE_HOME", qPrintable(root + "/state"), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) unsetenv(name);  // a test removed it meanwhile
      else setenv(name, value.constData(), 1);
    }
  }
  QString path() const { return dir_.path(); }

 private:
  void save(const char* name) { saved_.push_back({name, QByteArray(std::getenv(name))}); }
  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};
