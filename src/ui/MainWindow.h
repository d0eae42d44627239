#pragma once
#include <QMainWindow>

#include "core/TidewickSection.h"
#include "ui/MainView.h"

class AppModel;

// The top-level window around MainView. With a tray icon, closing it only hides it and the
// application lives on in the tray; without one the window is the presence and closing it quits.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 1000, kHeight = 660;
  // The smallest page; the window's own minimum adds the menu bar when it has one.
  static constexpr int kMinWidth = 820, kMinHeight = 520;

  // `pages` makes the sign-in and settings pages, as MainView takes it.
  MainWindow(AppModel& model, TidewickSection section, const MainView::Pages* pages = nullptr,
             QWidget* parent = nullptr);
  MainView* view() const { return view_; }
  void setHideOnClose(bool hide) { hideOnClose_ = hide; }
  bool hideOnClose() const { return hideOnClose_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void saveFrame();
  MainView* view_;
  bool hideOnClose_ = true;
  void sizeFirstFrame();
  void settle();
  void fitToScreen();
  void refitOnceFramed();
  QMargins frameMargins() const;
  bool firstFrame_ = false;
  // Shown, and not yet framed by the window manager.
  bool unframed_ = false;
  bool watchingExposure_ = false;
};
