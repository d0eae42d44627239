/*
 * Answers questions about a stored exception by throwing it again and catching it by type. The
 * yes-or-no questions share one helper, which answers false when there is no exception or it is
 * not an APIError.
 */
#include "core/APIFailure.h"

#include "core/API.h"

namespace APIFailure {
namespace {
template <typename F>
auto withError(const std::exception_ptr& e, F f, decltype(f(std::declval<const APIError*>())) otherwise) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered before the try.
  if (!e) return otherwise;
  try {
    std::rethrow_exception(e);
  } catch (const APIError& err) {
    return f(&err);
  } catch (...) {
  }
  return otherwise;
}
}  // namespace

bool isSignedOut(const std::exception_ptr& e) {
  return withError(
      e, [](const APIError* a) { return a->kind() == APIError::Kind::SignedOut; }, false);
}

bool isNotFound(const std::exception_ptr& e) {
  return withError(
      e, [](const APIError* a) { return a->kind() == APIError::Kind::NotFound; }, false);
}

bool isRefused(const std::exception_ptr& e) {
  return withError(
      e,
      [](const APIError* a) {
        // A 401 to a call made without the token arrives as Http, so the kind alone does not
        // exclude it. 422 counts as refused; 429 and 500 do not.
        return a->kind() == APIError::Kind::Http && a->status() >= 400 && a->status() <= 499 && a->status() != 401 &&
               a->status() != 404 && a->status() != 408 && a->status() != 429;
      },
      false);
}

QString describe(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const APIError& err) {
    return err.description();
  } catch (const std::exception& other) {
    return QString::fromUtf8(other.what());
  } catch (...) {
  }
  return QStringLiteral("Something went wrong.");
}
}  // namespace APIFailure
