#include <gtest/gtest.h>

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include "foundation/Processes.h"
#include "support/Spin.h"

namespace {

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(120000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The X11 windows of a process: ids of the top-level windows whose _NET_WM_PID is pid.
QStringList windowsOf(qint64 pid) {
  QStringList out;
  static const QRegularExpression line(R"(^\s*(0x[0-9a-f]+) "Tidewick": \("tidewick")");
  for (const QString& l : run("xwininfo", {"-root", "-tree"}).split('\n')) {
    const auto m = line.match(l);
    if (!m.hasMatch()) continue;
    if (run("xprop", {"-id", m.captured(1), "_NET_WM_PID"}).contains(" = " + QString::number(pid)))
      out << m.captured(1);
  }
  return out;
}

// The window's _NET_WM_ICON, read whole: each image's side and its centre pixel (ARGB).
QMap<int, quint32> iconImages(const QString& window) {
  QMap<int, quint32> out;
  const QString text =
      run("xprop", {"-len", "100000000", "-id", window, "-f", "_NET_WM_ICON", "32c", " = $0+\n", "_NET_WM_ICON"});
  const int eq = int(text.indexOf(" = "));
  if (eq < 0) return out;
  const QStringList values = text.mid(eq + 3).trimmed().split(", ");
  qsizetype i = 0;
  while (i + 2 <= values.size()) {
    const int w = values[i].toInt(), h = values[i + 1].toInt();
    if (w <= 0 || h <= 0 || i + 2 + qsizetype(w) * h > values.size()) break;
    out[w] = values[i + 2 + (h / 2) * w + w / 2].toUInt();
    i += 2 + qsizetype(w) * h;
  }
  return out;
}

// The launched application hands the desktop its icon: the brand mark, gold dot in the middle.
TEST(DesktopShell, TheWindowCarriesTheApplicationIcon) {
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "SKIPPED LOUDLY: no display. Run under scripts/with-desktop.";
  if (QStandardPaths::findExecutable("xprop").isEmpty() || QStandardPaths::findExecutable("xwininfo").isEmpty())
    GTEST_SKIP() << "SKIPPED LOUDLY: xprop and xwininfo are missing; scripts/setup installs x11-utils.";

  AppWorld world;
  world.offline();
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  QProcess app;
  startApp(app, {}, world.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  QStringList windows;
  // Each look starts two X clients: look a few times a second, not in a busy loop that can
  // leave the server refusing the application's own connection.
  spinUntil([&] {
    QThread::msleep(200);
    return app.state() != QProcess::Running || !(windows = windowsOf(app.processId())).isEmpty();
  });
  QMap<int, quint32> images;
  for (const QString& w : windows) {
    images = iconImages(w);
    if (!images.isEmpty()) break;
  }
  const bool ran = app.state() == QProcess::Running;
  app.terminate();
  if (!app.waitForFinished(120000)) {
    app.kill();
    app.waitForFinished();
  }
  ASSERT_FALSE(windows.isEmpty()) << "no window of the application on the display; running: " << ran << " exit "
                                  << app.exitCode() << "\n"
                                  << app.readAllStandardError().toStdString()
                                  << run("xwininfo", {"-root", "-tree"}).toStdString();
  ASSERT_FALSE(images.isEmpty()) << "the window has no icon";
  EXPECT_TRUE(images.contains(16) && images.contains(256)) << images.size() << " sizes";
  // The dot at the mark's centre (58, 65 of 128) is the brand's gold.
  EXPECT_EQ(images.value(256) & 0xffffffu, 0xD9B26Au) << std::hex << images.value(256);
}

}  // namespace
