#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/TidewickSection.h"

#include "ui/MainWindow.h"

// The application delegate: finishes the launch once this copy owns the single instance,
// owns the main window, and takes the arguments later launches hand to the running copy (a
// tidewick:// callback URL, or a plain relaunch).
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  QString lastURL() const { return lastURL_; }

  // Once per process, after the single-instance claim: starts the model, the tray and the
  // notification routing; without a tray the main window is the presence and shows at once.
  void didFinishLaunching();

  // Brings up the main window at `section`, creating it on first use and keeping it after.
  void showWindow(TidewickSection section);
  MainWindow* window() const { return window_; }

 public slots:
  // args[0] is the later copy's program path.
  void open(const QStringList& args);

 private:
  void showLaunchWindow();
  void startUpdater();
  QString lastURL_;
  QPointer<MainWindow> window_;
  bool launched_ = false;
};
