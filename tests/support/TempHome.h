#pragma once
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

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
      if (value.isNull()) unsetenv(name);
      else setenv(name, value.constData(), 1);
    }
  }
  QString path() const { return dir_.path(); }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? QByteArray(v) : QByteArray()});
  }
  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};
