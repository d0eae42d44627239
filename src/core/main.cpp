#include <QApplication>
#include <QStringList>

#include "selftest/SelfTest.h"

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  if (args.contains("--selftest")) {
    // The notice-card checks build widgets but never show them: no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return SelfTest::run(args.contains("--force-fail"));
  }
  QApplication app(argc, argv);
  return app.exec();
}
