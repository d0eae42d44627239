#pragma once
#include <QString>
#include <exception>
#include <qcoro/qcorotask.h>

#include "core/API.h"

// Sorting out what a failed service call threw, for the model's error handling.
namespace APIFailure {
bool isSignedOut(const std::exception_ptr& e);
bool isNotFound(const std::exception_ptr& e);
// The sentence to show: an APIError's own description, else the exception's text.
QString describe(const std::exception_ptr& e);

// A finished call: its reply, or what it threw.
struct Outcome {
  APIResponse reply;
  std::exception_ptr failure;
};
// Awaits a call and keeps its failure instead of throwing it, so that each caller decides in
// plain code what a failure means there.
QCoro::Task<Outcome> settle(QCoro::Task<APIResponse> call);
}  // namespace APIFailure
