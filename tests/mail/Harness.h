#pragma once
// Shared by the mail suites: a stand-in with a signed-in client, and a browser that follows
// the authorization page to its callback.
#include <httplib.h>

#include <QUrl>
#include <optional>
#include <string>

#include "MailStandIn.h"
#include "mail/MailClient.h"
#include "mail/MailError.h"
#include "support/Await.h"

namespace mailtest {

inline MailLink::Endpoints endpoints(const mailstandin::MailStandIn& s) {
  const QUrl o = MailLink::Endpoints::origin(QString::fromStdString(s.origin()), true);
  return {o, o};
}

// What the browser does with the authorization page: the callback address it is sent to.
inline std::optional<std::string> follow(const QUrl& authorize) {
  httplib::Client browser(authorize.host().toStdString(), authorize.port());
  auto res =
      browser.Get(authorize.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString());
  if (!res || res->status != 302) return std::nullopt;
  return res->get_header_value("Location");
}

// Registration, the authorization page and the code exchange, all for real.
inline MailLink::Tokens signIn(MailClient& client) {
  const QString id = await(client.registerClient(makeCancel()));
  const auto authorize =
      MailLink::authorize(client.endpoints(), id, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st");
  const auto callback = follow(*authorize);
  if (!callback) throw std::runtime_error("no callback");
  const auto code = MailLink::callbackCode(QString::fromStdString(*callback), "st");
  if (!code) throw std::runtime_error("no code");
  return await(client.exchange(*code, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", id, makeCancel()));
}

inline mailstandin::Mail codeMail(const std::string& id, const std::string& code, long long agoMs = 30000) {
  return {id,
          "Acme <no-reply@acme.example>",
          "Your Acme code is " + code,
          "Use it to sign in.",
          "Your Acme code is " + code + ".",
          QDateTime::currentMSecsSinceEpoch() - agoMs};
}

}  // namespace mailtest
