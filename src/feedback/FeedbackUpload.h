#pragma once
#include <QByteArray>
#include <QString>
#include <variant>

#include <QCoroTask>

namespace Feedback {

// Why a snapshot did not upload; its summary goes into the report's bundle.
struct ScreenshotUploadError {
  enum class Kind { httpStatus, network, appKeyMissing, noScreenshotID };
  Kind kind = Kind::network;
  int status = 0;   // httpStatus
  QString message;  // network
  QString summary() const;
  static ScreenshotUploadError http(int status) { return {Kind::httpStatus, status, {}}; }
  static ScreenshotUploadError of(Kind kind) { return {kind, 0, {}}; }
  bool operator==(const ScreenshotUploadError&) const = default;
};

// The stored picture's address, or why there is none.
struct UploadResult {
  std::variant<QString, ScreenshotUploadError> value;
  bool ok() const { return value.index() == 0; }
  QString url() const { return ok() ? std::get<0>(value) : QString(); }
  ScreenshotUploadError error() const { return ok() ? ScreenshotUploadError{} : std::get<1>(value); }
};

// One POST of the bytes to the screenshot endpoint.
QCoro::Task<UploadResult> postScreenshot(QByteArray bytes, QString contentType);
// Shrinks the picture, uploads it, and tries once more where a second try can help: smaller
// after a 413, 0.7 s later after 408, 429, 5xx, a transport failure or a reply without an id.
QCoro::Task<UploadResult> uploadScreenshotResult(QByteArray bytes, QString contentType);

}  // namespace Feedback
