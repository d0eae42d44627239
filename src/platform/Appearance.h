#pragma once
#include <QObject>
#include <QPalette>
#include <optional>

namespace platform {

// Light or dark. The desktop's own choice comes from the settings portal's
// org.freedesktop.appearance color-scheme; when the portal is missing or says "no preference",
// a theme name ending in "-dark" from the X settings manager on X11 (xfsettingsd and the other
// XSETTINGS daemons serve it, and Qt here has no GTK theme to read it from) says dark, and
// otherwise the application palette's lightness decides. Screenshots pin a value with setOverride().
class Appearance : public QObject {
  Q_OBJECT
 public:
  // Portal values of color-scheme.
  enum class Scheme : uint { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

  // One per process: the desktop's appearance is the session's, watched once.
  static Appearance& shared();

  // The appearance views draw in now.
  bool dark() const;
  // A pinned appearance wins over everything else; nullopt unpins it.
  void setOverride(std::optional<bool> dark);
  std::optional<bool> override() const { return override_; }

  // Asks the portal once and follows its SettingChanged signal from then on, and reads the X
  // settings manager's theme name and follows its changes and a manager that starts later.
  // Safe to call more than once; without a session bus or an X display the palette decides.
  void watch();
  // Asks the portal again (watch() does this once).
  void refresh();

  // What the portal last reported (NoPreference until it answers).
  Scheme portalScheme() const { return portal_; }
  // Feeds a portal value as if the portal had sent it (also used by the signal handler).
  void setPortalScheme(uint value);

  // What the X settings manager's theme name says: dark, or nothing (a light theme, no
  // manager, no name, not on X11).
  std::optional<bool> settingsDark() const { return settingsDark_; }
  // Reads the X settings manager's theme name again (watch() does this at every change).
  void rereadXSettings();

  // Whether the application palette's window colour is dark.
  static bool paletteIsDark();

  // Installs the application's own palette, so every Qt widget draws in the design's colours.
  // The fallback rule goes on reading the desktop's palette: the one in force before the first
  // install, read again whenever the desktop's theme changes, never the one installed here
  // (which would hold whatever it was first set to).
  void installPalette(const QPalette& palette);

 signals:
  void changed(bool dark);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Appearance();
  void recompute();
  void rereadDesktopPalette();
  std::optional<bool> override_;
  std::optional<QPalette> own_;
  bool desktopDark_ = false;
  bool installing_ = false;
  Scheme portal_ = Scheme::NoPreference;
  std::optional<bool> settingsDark_;
  QObject* xsettingsWatch_ = nullptr;
  bool last_ = false;
  bool watching_ = false;
};

}  // namespace platform
