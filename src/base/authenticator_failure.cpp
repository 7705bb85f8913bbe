/*
 * Translates failures to their text codes and back. The switch in rawValue is the only place the
 * codes are spelled; the reverse lookup and what() both go through it.
 */
#include "base/authenticator_failure.h"

namespace vireko {

std::string_view rawValue(AuthenticatorFailure failure) noexcept {
  switch (failure) {
    case AuthenticatorFailure::busy:
      return "SESSION_BUSY";
    case AuthenticatorFailure::invalid:
      return "INVALID_REQUEST";
    case AuthenticatorFailure::locked:
      return "LOCKED";
    case AuthenticatorFailure::storage:
      return "STORAGE_ERROR";
    case AuthenticatorFailure::missing:
      return "ACCOUNT_NOT_FOUND";
    case AuthenticatorFailure::deviceLock:
      return "DEVICE_LOCK_REQUIRED";
    case AuthenticatorFailure::cancelled:
      return "AUTH_CANCELLED";
    case AuthenticatorFailure::unavailable:
      return "NOT_CONFIGURED";
    case AuthenticatorFailure::cooldown:
      return "LOGIN_COOLDOWN";
    case AuthenticatorFailure::rejected:
      return "LOGIN_REJECTED";
    case AuthenticatorFailure::unsupported:
      return "UNSUPPORTED_LOGIN";
    case AuthenticatorFailure::network:
      return "NETWORK_ERROR";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "STORAGE_ERROR";
}

std::optional<AuthenticatorFailure> authenticatorFailure(std::string_view raw) noexcept {
  using enum AuthenticatorFailure;
  // Listed by hand: a new enumerator left out here would have a code that this lookup never finds.
  for (auto failure : {busy, invalid, locked, storage, missing, deviceLock, cancelled, unavailable,
                       cooldown, rejected, unsupported, network}) {
    if (rawValue(failure) == raw) return failure;
  }
  return std::nullopt;
}

// Ends in a NUL and outlives the exception because rawValue returns only whole string literals.
const char* AuthenticatorError::what() const noexcept { return rawValue(failure_).data(); }

}  // namespace vireko
