#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/TidewickSection.h"
#include "ui/MainWindow.h"

class AppModel;
class DesktopIntegration;

// The application delegate: finishes the launch once this copy owns the single instance,
// owns the main window, and takes the arguments later launches hand to the running copy (a
// tidewick:// callback URL, or a plain relaunch). It is the one place that makes the
// application's objects and connects them: the desktop's clicks reach its window through signals.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // Makes the application's live model, which lives as long as this delegate.
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  AppModel& model() const { return *model_; }

  QString lastURL() const { return lastURL_; }

  // Once per process, right after the single-instance claim: gives presence its hooks and the
  // Help menu, then starts it (policy, main menu, window watching).
  void willFinishLaunching();
  // Once per process, after willFinishLaunching() (run first when it has not been): touch input,
  // the stall watch, the model, the tray and the notification routing; then presence decides
  // whether the main window opens, and the window commands are installed.
  void didFinishLaunching();

  // Brings up the main window at `section`, creating it on first use and keeping it after.
  void showWindow(TidewickSection section);
  // The main window in the taskbar, minimised, without taking the focus.
  void showWindowMinimized();
  MainWindow* window() const { return window_; }
  // The tray, its menu and panel, the View menu's pages and notification clicks.
  DesktopIntegration& desktop() const { return *desktop_; }

 public slots:
  // args[0] is the later copy's program path.
  void open(const QStringList& args);

 private:
  // The main window, made on first use with the main menu attached; none while prohibited.
  MainWindow* ensureWindow(TidewickSection section);

  // The model's notices become cards and its permission explainer an alert, for as long as this
  // delegate lives.
  void connectModel();
  void startUpdater();
  // Made first and gone last: everything below shows it.
  std::unique_ptr<AppModel> model_;
  DesktopIntegration* desktop_;
  QString lastURL_;
  QPointer<MainWindow> window_;
  bool willFinish_ = false;
  bool launched_ = false;
};
