#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

#include <QCoroTask>

#include "mail/MailCancel.h"
#include "mail/MailLink.h"

// What the watcher asks of a mail client. Every call takes a cancellation token; a cancelled
// call ends with MailCancelled. Parameters are taken by value: they live in the call's frame.
class MailFetching {
 public:
  virtual ~MailFetching() = default;
  // Fresh tokens for these; throws MailError, APIError.
  virtual QCoro::Task<MailLink::Tokens> refresh(MailLink::Tokens tokens, MailCancelToken cancel) = 0;
  // The recent mail of one mailbox; throws MailError::gatewayUnauthorized, APIError.
  virtual QCoro::Task<MailLink::ToolReply> recent(QString access, QString mailbox, QDateTime now,
                                                  MailCancelToken cancel) = 0;
  // One message's full text, or none; throws MailError::gatewayUnauthorized, APIError.
  virtual QCoro::Task<std::optional<QString>> read(QString access, QString mailbox, QString id,
                                                   MailCancelToken cancel) = 0;
};
