// The Secret Service client's time limits and its prompts: the pieces of
// secret_service.cpp that talk to the user through the provider's dialogs.
//
// Everything here runs on the thread that drives the default main context;
// the host runs one keyring operation at a time.
#pragma once

#include <chrono>

#include "storage/libsecret_library.h"

namespace vireko::keyring {

// The library, or HostError(storage) when it is not installed.
const LibSecret& api();

[[noreturn]] void storageFailure();

// The time limits of the operation in progress. Every call of the operation
// is made with cancellable(), which is cancelled when the short limit
// passes; while a prompt waits on the user that clock stands still, and the
// prompt has a limit of its own. The host is single-threaded and runs one
// operation at a time, so the prompt code finds the operation's limits
// through current().
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  static Deadline* current() noexcept { return current_; }

  GCancellable* cancellable() const noexcept { return cancellable_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  std::chrono::milliseconds promptLimit() const noexcept { return promptLimit_; }

  // Stops the clock while the user is asked.
  void suspend() { stop(); }
  // After the prompt, the calls that remain get the whole short limit again.
  void resume() {
    stop();
    start();
  }

 private:
  void start();
  void stop();

  static inline Deadline* current_ = nullptr;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds promptLimit_;
  GCancellable* cancellable_;
  GSource* source_ = nullptr;
  Deadline* previous_;
};


// The type of service proxy whose prompts show the provider's dialog with
// no parent window and wait for its Completed signal under the operation's
// prompt limit (Deadline::promptLimit); a prompt left unanswered that long
// is dismissed. Synchronous prompts are refused: they would block where no
// deadline can fire.
GType promptingServiceType();

}  // namespace vireko::keyring
