#pragma once
#include <QPointer>
#include <QScrollArea>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "core/AppModel.h"
#include "panel/EmailCodesView.h"

class AppPresencePicker;
class Card;
class QVBoxLayout;
class Switch;
class Text;
class TouchDensity;

// The Settings page: one scrolling column of cards (Account, Notifications, What you hear
// about, Delivery texts, Sign-in codes, General) through which the user sees and changes what Tidewick
// does on this computer. It keeps no state of its own: it shows the model and calls it, the
// account on the model itself and each other card on the model's part for it (its codes and
// delivery texts, the login item). Every showing of the page reads the notification state and the
// Messages access again.
class SettingsView : public QScrollArea {
  Q_OBJECT
 public:
  using Access = CodesModel::MessagesAccess;
  static constexpr int kColumnWidth = 680;
  static constexpr int kPollChecks = 30;
  static constexpr int kPollEveryMs = 2000;

  // One kind of news and its channels.
  struct Kind {
    QString key, title, detail;
    bool push;
  };
  static const std::vector<Kind>& kinds();

  // What the page reaches outside the model; an empty one means the desktop's own.
  struct Outside {
    // Opens a folder in the file manager.
    std::function<void(const QUrl&)> openFolder;
    // Whether the keyring holds the e-mail sign-in's tokens.
    EmailCodesView::TokenReader readTokens;
  };
  SettingsView(AppModel& model, TouchDensity& touch, Outside outside = {}, QWidget* parent = nullptr);

  static QString notificationsTitle(AppModel::NotifyStatus status);
  // The status lines under each card's switch, in order, for the model's state.
  static QStringList deliveryLines(bool on, Access access, const std::optional<QString>& log,
                                   const QString& sourcesOrigin, const QString& host, const QString& folder);
  // `bridgeRemedy` follows the bridge's error; empty, the user is asked to quit and reopen.
  static QStringList codesLines(bool on, Access access, const std::optional<QString>& bridgeError,
                                const QString& bridgeRemedy, bool connected, const QString& folder);
  // The caption under "Open at login": what the item does, or, for a copy the login-item gate
  // refuses, where this copy runs from.
  static QString loginCaption(bool demo, bool mayAsk, const QString& bundlePath);

  Card* card(const QString& title) const;
  // The Messages re-check: the model probes again, and so does the code watcher (live only).
  static void recheck(CodesModel& codes);
  // The follow-up after "Open Messages Folder": 30 re-checks, 2 seconds apart, each skipped
  // once access is granted. They belong to the model, so a closed page leaves them running.
  static void pollAccess(CodesModel& codes, int everyMs = kPollEveryMs);

 protected:
  void showEvent(QShowEvent* e) override;

 private slots:
  void retab();

 private:
  // Says which settings file could not be read, where and why, above the cards; returns what
  // it says.
  QStringList rebuildUnreadable();
  void rebuildAccount();
  void rebuildNotifications();
  void rebuildHearAbout();
  void syncHearAbout();
  void rebuildMessages();
  void rebuildCodes();
  // The switch's setting the disk refused, said under it.
  void addUnsaved(QVBoxLayout* under, const QString& key);
  void buildGeneral();
  // The switch shows the login item as the desktop has it now.
  void syncLoginItem();
  QWidget* statusBlock(const QStringList& lines, bool codes, Access access, bool error);
  Card* makeCard(const QString& title);

  AppModel& model_;
  CodesModel& codes_;
  LoginItemModel& loginItem_;
  TouchDensity& touch_;
  Outside outside_;
  QVBoxLayout* column_ = nullptr;
  QVBoxLayout* unreadable_ = nullptr;
  std::vector<Card*> cards_;
  QVBoxLayout* account_ = nullptr;
  QVBoxLayout* notifications_ = nullptr;
  Card* hearCard_ = nullptr;
  QVBoxLayout* hear_ = nullptr;
  std::vector<std::pair<QPointer<Switch>, std::pair<QString, QString>>> notifySwitches_;
  QPointer<Switch> messagesSwitch_;
  QVBoxLayout* messagesStatus_ = nullptr;
  QPointer<Switch> codesSwitch_;
  QVBoxLayout* codesStatus_ = nullptr;
  QPointer<AppPresencePicker> presencePicker_;
  QPointer<Switch> loginSwitch_;
};
