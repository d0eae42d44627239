#pragma once
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <coroutine>
#include <optional>
#include <vector>

#include "mail/MailFetching.h"

// A scripted mail client for the watcher's race checks: every answer comes from a script the
// check sets, refresh and search calls can be held mid-flight until released, every call is
// counted and logged, and refresh tokens rotate, so a watcher that presents a spent one is
// refused. Every field sits behind one lock; each accessor is one locked step.
class FakeMail : public MailFetching {
 public:
  FakeMail();

  void hold(bool refresh, bool recent);
  // Lets every held call go, in order of arrival, and switches both holds off.
  void release();

  bool holdRefresh() const;
  bool holdRecent() const;
  int refreshes() const;
  int recents() const;
  int suspended() const;
  QStringList access() const;
  std::optional<MailLink::Tokens> refreshTo() const;
  void setRefreshTo(const std::optional<MailLink::Tokens>& t);
  MailLink::ToolReply reply() const;
  void setReply(const MailLink::ToolReply& r);
  std::optional<QString> valid() const;
  void setValid(const std::optional<QString>& v);
  std::optional<QString> body() const;
  void setBody(const std::optional<QString>& b);
  int reads() const;
  int readFailures() const;
  void setReadFailures(int n);
  QStringList readIDs() const;
  QMap<QString, MailLink::ToolReply> perBox() const;
  void setPerBox(const QMap<QString, MailLink::ToolReply>& m);

  QCoro::Task<MailLink::Tokens> refresh(MailLink::Tokens tokens, MailCancelToken cancel) override;
  QCoro::Task<MailLink::ToolReply> recent(QString access, QString mailbox, QDateTime now,
                                          MailCancelToken cancel) override;
  QCoro::Task<std::optional<QString>> read(QString access, QString mailbox, QString id,
                                           MailCancelToken cancel) override;

 private:
  struct Gate;
  Gate gate(bool refresh);

  mutable QMutex lock_;
  std::vector<std::coroutine_handle<>> waiters_;
  bool holdRefresh_ = false;
  bool holdRecent_ = false;
  int refreshes_ = 0;
  int recents_ = 0;
  int suspended_ = 0;
  QStringList access_;
  std::optional<MailLink::Tokens> refreshTo_;
  MailLink::ToolReply reply_;
  std::optional<QString> valid_;
  std::optional<QString> body_;
  int reads_ = 0;
  int readFailures_ = 0;
  QStringList readIDs_;
  QMap<QString, MailLink::ToolReply> perBox_;
};
