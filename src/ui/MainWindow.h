#pragma once
#include <QMainWindow>

#include "core/TidewickSection.h"

class AppModel;
class MainView;

// The top-level window around MainView. Closing it only hides it: the application lives on
// in the tray (or comes back on the next launch).
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 1000, kHeight = 660;
  static constexpr int kMinWidth = 820, kMinHeight = 520;

  MainWindow(AppModel& model, TidewickSection section, QWidget* parent = nullptr);
  MainView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void saveFrame();
  MainView* view_;
};
