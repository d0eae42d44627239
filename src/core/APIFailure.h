#pragma once
#include <QString>
#include <exception>

#include "core/API.h"
#include "core/Settle.h"

// Sorting out what a failed service call threw, for the model's error handling.
namespace APIFailure {
bool isSignedOut(const std::exception_ptr& e);
bool isNotFound(const std::exception_ptr& e);
// The service refused the request for what it holds: a 4xx answer other than 401 (signed out),
// 404 (no such endpoint yet), 408 (it timed out) and 429 (too many requests). Sent again, it is
// refused again.
bool isRefused(const std::exception_ptr& e);
// The sentence to show: an APIError's own description, else the exception's text.
QString describe(const std::exception_ptr& e);

// A finished call: its reply, or what it threw.
using Outcome = Settled<APIResponse>;
using ::settle;
}  // namespace APIFailure
