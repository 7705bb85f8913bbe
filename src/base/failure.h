// The host's failures and how they travel.
//
// Every operation either returns its result or throws. A refusal of the host
// itself is thrown as HostError carrying a HostFailure; errors of callees
// (the cipher's AuthenticationFailure, nlohmann::json's exceptions,
// AuthenticatorError) pass through unchanged. The message loop in
// host/channel.cpp is the one place where an error becomes a wire code, and
// NativeHost::main (app/launch.cpp) the one place where it becomes an exit
// status.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace vireko {

// The wire codes the extension sees. The order of cases is fixed.
enum class HostFailure {
  invalid,   // "INVALID_REQUEST"
  locked,    // "LOCKED"
  storage,   // "STORAGE_ERROR"
  expiring,  // "CODE_EXPIRING"
};

// The wire code of a failure.
std::string_view rawValue(HostFailure failure) noexcept;

// The failure whose wire code is `raw`, or nothing for an unknown text.
std::optional<HostFailure> hostFailure(std::string_view raw) noexcept;

// The thrown form of a HostFailure. what() is the wire code and never holds
// anything from the request or the vault.
class HostError : public std::exception {
 public:
  explicit HostError(HostFailure failure) noexcept : failure_(failure) {}
  HostFailure failure() const noexcept { return failure_; }
  const char* what() const noexcept override;

 private:
  HostFailure failure_;
};

}  // namespace vireko
