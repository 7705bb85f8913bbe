#include "selftest/self_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "accounts/authenticator_account.h"
#include "accounts/otp_generator.h"
#include "accounts/signin_page.h"
#include "accounts/vault_record.h"
#include "base/failure.h"
#include "base/file_lock.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "base/release.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "crypto/key_derivation.h"
#include "host/handler.h"
#include "install/bundle.h"
#include "install/install_paths.h"
#include "install/installer.h"
#include "storage/keyring_status.h"
#include "storage/stored_item.h"
#include "storage/system_vault.h"
#include "storage/vault_store.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view firstIdentifier = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view secondIdentifier = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view vaultPassword = "Sample vault phrase 7xq9";
constexpr std::string_view wrongPassword = "Other sample phrase z";
constexpr std::uint8_t saltByte = 0x5a;
// The RFC 6238 SHA-1 test seed "12345678901234567890" in Base32; at time 59
// its 6-digit code is "287082".
constexpr std::string_view rfcSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr double codeTime = 59;
constexpr std::string_view expectedCode = "287082";
constexpr std::string_view foreignHost = "sign-in.invalid";

constexpr std::string_view temporaryHomePrefix = "vireko-install-test-";

void check(bool condition) {
  if (!condition) throw HostError(HostFailure::invalid);
}

// Interruption. SIGINT, SIGTERM and SIGHUP only set a flag while the test
// runs; the test stops at its next step and leaves through its clean-up,
// which a handler could not run safely (the keyring client is not
// async-signal-safe). Every step is bounded by the keyring's deadlines, so
// the stop comes soon.
volatile std::sig_atomic_t interrupted = 0;

constexpr std::array<int, 3> interruptions = {SIGINT, SIGTERM, SIGHUP};

class DeferredInterruptions {
 public:
  DeferredInterruptions() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { interrupted = 1; };
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < interruptions.size(); ++i) {
      ::sigaction(interruptions[i], &action, &previous_[i]);
    }
  }
  ~DeferredInterruptions() {
    for (std::size_t i = 0; i < interruptions.size(); ++i) {
      ::sigaction(interruptions[i], &previous_[i], nullptr);
    }
  }
  DeferredInterruptions(const DeferredInterruptions&) = delete;
  DeferredInterruptions& operator=(const DeferredInterruptions&) = delete;

 private:
  std::array<struct sigaction, interruptions.size()> previous_{};
};

void checkpoint() {
  if (interrupted) throw HostError(HostFailure::storage);
}

// Runs `cleanUp` however the scope is left; its own errors are ignored.
template <typename F>
class Finally {
 public:
  explicit Finally(F cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~Finally() {
    try {
      cleanUp_();
    } catch (...) {
    }
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F cleanUp_;
};

std::vector<std::uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  check(static_cast<bool>(in));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Linux has no code signature to validate, so the installed copy is checked
// for what the signature would vouch for: it is the very file the installer
// copied, private to the user, and any release signature it carries holds.
void checkInstalledCopy(const fs::path& installed) {
  struct stat info {};
  check(lstat(installed.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 07777) == 0700);
  const auto source = installSource();
  check(source.has_value());
  const auto bytes = fileBytes(installed);
  check(bytes == fileBytes(*source));
  if (!NativeBuild::releasePublicKey.empty()) {
    check(releaseTrailer(bytes, NativeBuild::releasePublicKey) != ReleaseTrailer::invalid);
  }
}

void installCheck(const fs::path& home, const SelfTestHooks& hooks) {
  const InstallPaths paths = installPaths(home);
  NativeHost::install(std::string(firstIdentifier), home);
  checkpoint();
  if (hooks.afterFirstInstall) hooks.afterFirstInstall(paths.installedExecutable);
  checkInstalledCopy(paths.installedExecutable);
  checkpoint();

  NativeHost::install(std::string(secondIdentifier), home);
  checkpoint();
  const fs::path& origins = paths.allowedOrigins;
  const auto list = readAllowedOrigins(origins);
  check(list.has_value() && list->size() == 2);

  NativeHost::remove(home, false);
  checkpoint();
  std::error_code error;
  check(!fs::exists(origins, error) && !error);
}

json credential() {
  return {{vaultRecord::issuerMember, "RFC"},
          {vaultRecord::nameMember, "student.test@vireko.io"},
          {vaultRecord::secretMember, rfcSeed},
          {vaultRecord::algorithmMember, "SHA1"},
          {vaultRecord::digitsMember, 6},
          {vaultRecord::periodMember, 30},
          {vaultRecord::domainsMember, {NativeBuild::portalHost}}};
}

// A step that must be refused with LOCKED: success or any other error fails.
template <typename Call>
void expectLocked(Call&& call) {
  try {
    call();
  } catch (const HostError& error) {
    if (error.failure() == HostFailure::locked) return;
    throw;
  }
  throw HostError(HostFailure::invalid);
}

// Where a run's vault life cycle takes place. Normally an item of the
// run's own service, deleted when the run ends however it ends.
//
// KeePassXC moves what is deleted through the Secret Service to its Recycle
// Bin, which nothing over the Secret Service empties: there each run would
// leave one more made-up vault for the user to clear away. On such a
// keyring every run uses the one standing item instead (its own service, a
// fixed id), imports over it, takes it through the life cycle and leaves it
// for the next run; runs take turns on it under a lock of this user's, and
// removing every saved account removes it.
struct TestItem {
  std::string service;
  std::string id;
  bool kept = false;
  FileLock turn;
};

// A run waiting for its turn outlasts a run that is slow on KeePassXC's
// access dialog (answered within the keyring's prompt deadline).
constexpr std::chrono::seconds standingItemWait{90};
constexpr std::string_view standingItemId = "5e1f7e57-0000-4000-8000-000000000000";
constexpr std::string_view standingItemLock = "self-test-standing-item";

TestItem testItem(const std::string& run) {
  if (!providerKeepsDeletedItems()) {
    return {std::string(selfTestServicePrefix) + run, newVaultId(), false, {}};
  }
  return {std::string(standingTestService), std::string(standingItemId), true,
          FileLock::acquire(standingItemLock, standingItemWait)};
}

void vaultLifeCycle(const std::string& run, const SelfTestHooks& hooks) {
  const TestItem item = testItem(run);
  const std::string& id = item.id;
  SystemVault store("test", item.service);
  // Every item of the run's own service, whatever its id; the standing
  // item stays, whatever state a failed run left it in: the next run
  // imports over it.
  Finally removeItems([&] {
    if (!item.kept) removeService(item.service);
  });
  auto request = [&](json message) {
    checkpoint();
    return hooks.handle ? hooks.handle(message, store) : handle(message, store);
  };

  std::array<std::uint8_t, 16> salt;
  salt.fill(saltByte);
  const std::string keyText = encode(derived(vaultPassword, salt));

  const json first = {{envelopeFormat::versionMember, envelopeFormat::version},
                      {vaultRecord::connectionMember,
                       {{vaultRecord::connectionIdMember, id}, {"token", "synthetic"}}},
                      {vaultRecord::modeMember, vaultRecord::otpMode},
                      {vaultRecord::credentialMember, credential()}};
  const json envelope = encrypt({{envelopeFormat::versionMember, envelopeFormat::version},
                                 {envelopeFormat::saltMember, encode(salt)}},
                                first, keyText);
  request({{"type", "import"}, {"id", id}, {"vault", envelope}, {"key", keyText}});

  const json metadata = request({{"type", "metadata"}, {"id", id}});
  const auto shown = metadata.find(vaultRecord::credentialMember);
  check(shown != metadata.end() && shown->is_object() &&
        !shown->contains(vaultRecord::secretMember));

  const AuthenticatorAccount opened = account(first);
  const std::string path = "/admin/authentifizierung";
  check(supported("https://" + std::string(NativeBuild::portalHost) + path, opened));
  check(!supported("https://" + std::string(foreignHost) + path, opened));
  check(OTPGenerator::code(opened, codeTime) == expectedCode);

  request({{"type", "lock"}, {"id", id}});
  expectLocked([&] { request({{"type", "metadata"}, {"id", id}}); });
  expectLocked([&] { request({{"type", "unlock"}, {"id", id}, {"password", wrongPassword}}); });
  request({{"type", "unlock"}, {"id", id}, {"password", vaultPassword}});
  request({{"type", "metadata"}, {"id", id}});

  // A record in the older sign-in form, written straight to the store as an
  // earlier version would have left it: unlocking must migrate it.
  json second = first;
  second[vaultRecord::modeMember] = "login_otp";
  second[vaultRecord::credentialMember][vaultRecord::usernameMember] = "public-student";
  second[vaultRecord::credentialMember][vaultRecord::passwordMember] = "demo-secret-val";
  store.save(id, {{storedItem::vaultMember, encrypt(envelope, second, keyText)},
                  {storedItem::keyMember, keyText},
                  {storedItem::lockedMember, true}});
  request({{"type", "unlock"}, {"id", id}, {"password", vaultPassword}});

  const json stored = store.load(id);
  const auto vault = stored.find(storedItem::vaultMember);
  check(vault != stored.end() && vault->is_object());
  const json migrated = decrypt(*vault, keyText);
  const auto mode = migrated.find(vaultRecord::modeMember);
  const auto migratedCredential = migrated.find(vaultRecord::credentialMember);
  check(mode != migrated.end() && *mode == vaultRecord::otpMode &&
        migratedCredential != migrated.end() && migratedCredential->is_object() &&
        !migratedCredential->contains(vaultRecord::usernameMember) &&
        !migratedCredential->contains(vaultRecord::passwordMember));

  if (item.kept) return;
  try {
    store.remove(id);
  } catch (const HostError&) {
    throw HostError(HostFailure::storage);
  }
}

// A run's temporary home, opened and flock-ed for as long as the run
// lasts: a later run tells a live run's home (locked) from one a killed run
// left (not locked) by that lock, as the kernel drops it when its holder
// dies.
class RunHome {
 public:
  explicit RunHome(fs::path path) : path_(std::move(path)) {
    if (::mkdir(path_.c_str(), S_IRWXU) != 0) {
      throw fs::filesystem_error("cannot create directory", path_,
                                 std::error_code(errno, std::generic_category()));
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_EX | LOCK_NB);
      // mkdir's mode passed through the umask; the home must be private.
      ::fchmod(fd_, S_IRWXU);
    }
  }
  ~RunHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    if (fd_ >= 0) ::close(fd_);
  }
  RunHome(const RunHome&) = delete;
  RunHome& operator=(const RunHome&) = delete;

  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// What earlier runs of this user that were killed left behind: their
// temporary homes and the keyring items of their services (a run's home
// and its service share the run's UUID). A home whose run still holds its
// lock belongs to a live run and is left alone.
void removeAbandonedRuns(const fs::path& temporary) {
  std::error_code error;
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(temporaryHomePrefix)) continue;
    const std::string run = name.substr(temporaryHomePrefix.size());
    if (!isVaultId(run)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      try {
        removeService(std::string(selfTestServicePrefix) + run);
      } catch (...) {
        // The items stay for a later run; the home with them, to name them.
        ::close(fd);
        continue;
      }
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    ::close(fd);
  }
}

}  // namespace

void runSelfTest(const SelfTestHooks& hooks) {
  const DeferredInterruptions deferred;
  const fs::path temporary = fs::temp_directory_path();
  removeAbandonedRuns(temporary);
  checkpoint();

  const std::string run = newVaultId();
  const RunHome home(temporary / (std::string(temporaryHomePrefix) + run));
  checkpoint();
  installCheck(home.path(), hooks);
  vaultLifeCycle(run, hooks);
}

namespace NativeHost {

void selfTest() { runSelfTest(); }

}  // namespace NativeHost
}  // namespace vireko
