#pragma once
#include <QByteArray>
#include <QFile>
#include <QRegularExpression>

// The most resident memory this process held from a moment on, over what it held then: the
// kernel's high-water mark is reset when this is made (writing 5 to clear_refs).
class PeakMemory {
 public:
  PeakMemory() {
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    available_ = reset.open(QIODevice::WriteOnly) && reset.write("5") == 1;
    reset.close();
    start_ = field("VmRSS");
  }
  // False when the high-water mark could not be reset (the growth then means nothing).
  bool available() const { return available_; }
  qint64 growthBytes() const { return field("VmHWM") - start_; }

 private:
  static qint64 field(const char* name) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const auto m = QRegularExpression(QStringLiteral("%1:\\s+(\\d+) kB").arg(QLatin1String(name)))
                       .match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() * 1024 : 0;
  }
  bool available_ = false;
  qint64 start_ = 0;
};
