#pragma once
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "support/Spin.h"

// The desktop's default browser, as xdg-open finds it through the user's mimeapps.list and
// desktop entries under `root` (the world's XDG_DATA_HOME is root/data, XDG_CONFIG_HOME
// root/config): a script that writes down every address it is asked to open.
class RecordingBrowser {
 public:
  explicit RecordingBrowser(const QString& root) : RecordingBrowser(root, false) {}
  // A default browser that cannot open anything: it exits 1, and xdg-open then fails too.
  static RecordingBrowser broken(const QString& root) { return RecordingBrowser(root, true); }

 private:
  RecordingBrowser(const QString& root, bool broken) : log_(root + "/opened.txt") {
    const QString script = root + "/recording-browser";
    write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_ + "'\n" + (broken ? "exit 1\n" : ""));
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QDir().mkpath(root + "/data/applications");
    write(root + "/data/applications/recording-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Recording Browser\nExec=" + script +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    QDir().mkpath(root + "/config");
    write(root + "/config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
          "x-scheme-handler/https=recording-browser.desktop\n");
  }

 public:
  QStringList opened() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // The first address opened that `wanted` accepts.
  std::optional<QString> waitFor(const std::function<bool(const QString&)>& wanted, int ms = kPatienceMs) const {
    std::optional<QString> found;
    spinUntil(
        [&] {
          QThread::msleep(20);
          for (const QString& u : opened())
            if (wanted(u)) found = u;
          return found.has_value();
        },
        ms);
    return found;
  }

 private:
  static void write(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
  }
  QString log_;
};
