// The D-Bus calls of the Secret Service client: one method call at a time,
// awaited on the default main context under the operation's deadline.
//
// Everything here runs on the thread that drives the default main context;
// the host runs one keyring operation at a time. The calls are the
// asynchronous ones, driven by iterating that context until they complete,
// so that one timeout source can cancel whatever is in flight: a
// synchronous call runs a private main context in which no deadline of ours
// could fire.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "storage/gio_library.h"

namespace vireko::keyring {

// GIO, or HostError(storage) when it is not installed.
const Gio& api();

[[noreturn]] void storageFailure();

inline constexpr const char* secretsName = "org.freedesktop.secrets";
inline constexpr const char* secretsPath = "/org/freedesktop/secrets";
inline constexpr const char* defaultCollectionPath = "/org/freedesktop/secrets/aliases/default";
// The path of "no object" in the Secret Service's replies (no prompt
// needed, no such alias).
inline constexpr const char* noObject = "/";

// The time limits of the operation in progress. Every call of the operation
// is made with cancellable(), which is cancelled when the short limit
// passes; while a prompt waits on the user that clock stands still, and the
// prompt has a limit of its own.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const noexcept { return cancellable_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  std::chrono::milliseconds promptLimit() const noexcept { return promptLimit_; }
  bool passed() const { return api().g_cancellable_is_cancelled_(cancellable_) != FALSE; }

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

  std::chrono::milliseconds limit_;
  std::chrono::milliseconds promptLimit_;
  GCancellable* cancellable_;
  GSource* source_ = nullptr;
};

struct VariantUnref {
  void operator()(GVariant* v) const noexcept { api().g_variant_unref_(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { api().g_object_unref_(o); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The session bus (GIO's shared connection), or HostError(storage).
Connection sessionBus(GCancellable* cancellable);

struct MethodCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* method;
  GVariant* parameters;  // a floating reference, taken over; or nullptr
  const char* replyType;  // the reply's signature, "()" for none
  // Whether the bus may start the service when nobody owns its name (the
  // first call of a connection, as every keyring client's).
  bool startService = false;
};

// What came back: the body (of the call's reply type) and who sent it, or
// the D-Bus error's name. A reply of another type is an error, as is a
// call cancelled by the deadline ("" as name).
struct Reply {
  Variant body;
  std::string sender;
  std::string error;
  bool ok() const noexcept { return body != nullptr; }
};

// Sends `call` and runs the default main context until it is answered,
// the deadline passes, or the bus connection closes.
Reply callMethod(GDBusConnection* bus, const MethodCall& call, GCancellable* cancellable);

// Sends `call` asking for no reply, and does not wait.
void sendMethod(GDBusConnection* bus, const MethodCall& call);

}  // namespace vireko::keyring
