#include "selftest/self_check.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include "accounts/authenticator_account.h"
#include "accounts/otp_generator.h"
#include "accounts/signin_page.h"
#include "accounts/vault_record.h"
#include "base/failure.h"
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
#include "storage/stored_item.h"
#include "storage/system_vault.h"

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

void check(bool condition) {
  if (!condition) throw HostError(HostFailure::invalid);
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
  if (hooks.afterFirstInstall) hooks.afterFirstInstall(paths.installedExecutable);
  checkInstalledCopy(paths.installedExecutable);

  NativeHost::install(std::string(secondIdentifier), home);
  const fs::path& origins = paths.allowedOrigins;
  const auto list = readAllowedOrigins(origins);
  check(list.has_value() && list->size() == 2);

  NativeHost::remove(home, false);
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

void vaultLifeCycle(const SelfTestHooks& hooks) {
  const std::string id = newVaultId();
  SystemVault store("test", std::string(selfTestServicePrefix) + newVaultId());
  Finally removeItem([&] { store.remove(id); });
  auto request = [&](json message) {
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

  try {
    store.remove(id);
  } catch (const HostError&) {
    throw HostError(HostFailure::storage);
  }
}

}  // namespace

void runSelfTest(const SelfTestHooks& hooks) {
  const fs::path home = fs::temp_directory_path() / ("vireko-install-test-" + newVaultId());
  Finally removeHome([&] { fs::remove_all(home); });
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);

  installCheck(home, hooks);
  vaultLifeCycle(hooks);
}

namespace NativeHost {

void selfTest() { runSelfTest(); }

}  // namespace NativeHost
}  // namespace vireko
