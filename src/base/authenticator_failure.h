// The account model's failures.
//
// Of these cases the host itself raises only `invalid` (a vault's account or
// secret breaks a rule); the others complete the vocabulary the extension
// shares. AuthenticatorError is deliberately not a HostError: the message loop
// reports it as "STORAGE_ERROR", because a stored vault whose account no
// longer validates is a fault of what is stored, not of the request.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace vireko {

// The order of cases is fixed; each case's raw value is its text form.
enum class AuthenticatorFailure {
  busy,         // "SESSION_BUSY"
  invalid,      // "INVALID_REQUEST"
  locked,       // "LOCKED"
  storage,      // "STORAGE_ERROR"
  missing,      // "ACCOUNT_NOT_FOUND"
  deviceLock,   // "DEVICE_LOCK_REQUIRED"
  cancelled,    // "AUTH_CANCELLED"
  unavailable,  // "NOT_CONFIGURED"
  cooldown,     // "LOGIN_COOLDOWN"
  rejected,     // "LOGIN_REJECTED"
  unsupported,  // "UNSUPPORTED_LOGIN"
  network,      // "NETWORK_ERROR"
};

// The raw value of a failure.
std::string_view rawValue(AuthenticatorFailure failure) noexcept;

// The failure whose raw value is `raw` (exact, case-sensitive), or nothing.
std::optional<AuthenticatorFailure> authenticatorFailure(std::string_view raw) noexcept;

// The thrown form of an AuthenticatorFailure. what() is the raw value and
// never holds anything from the account.
class AuthenticatorError : public std::exception {
 public:
  explicit AuthenticatorError(AuthenticatorFailure failure) noexcept : failure_(failure) {}
  AuthenticatorFailure failure() const noexcept { return failure_; }
  const char* what() const noexcept override;

 private:
  AuthenticatorFailure failure_;
};

}  // namespace vireko
