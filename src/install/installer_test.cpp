// Installation into temporary homes: in process for the cases of the
// installer's own rules, and through the real executable for what depends
// on how the program was started.
#include "install/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "install/bundle.h"
#include "testing/build_paths.h"
#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

const std::string identifierA(32, 'a');
const std::string identifierB(32, 'b');

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

struct Home {
  TemporaryDirectory directory;
  fs::path path() const { return directory.path(); }
  fs::path installDirectory() const { return path() / ".local/share/VirekoSecureStorage"; }
  fs::path executable() const { return installDirectory() / "VirekoSecureStorage"; }
  fs::path allowedOrigins() const {
    return installDirectory() / std::string(allowedOriginsFileName);
  }
  fs::path hosts(const std::string& browser = "google-chrome") const {
    return path() / ".config" / browser / "NativeMessagingHosts";
  }
  fs::path manifest(const std::string& browser = "google-chrome") const {
    return hosts(browser) / "app.vireko.secure_storage.json";
  }
  nlohmann::json manifestJson(const std::string& browser = "google-chrome") const {
    return nlohmann::json::parse(readWholeText(manifest(browser)));
  }
  bool empty() const { return fs::is_empty(path()); }
};

TEST(Installer, RejectedIdentifiersChangeNothing) {
  const std::string cases[] = {
      std::string(31, 'a'),
      std::string(33, 'a'),
      std::string(31, 'a') + "A",
      std::string(31, 'a') + "q",
      " " + identifierA,  // an identifier given directly is not trimmed
      "",                 // the development prompt, with no display to show it on
  };
  for (const auto& identifier : cases) {
    SCOPED_TRACE("identifier \"" + identifier + "\"");
    Home home;
    EXPECT_EQ(hostFailureOf([&] { NativeHost::install(identifier, home.path()); }),
              HostFailure::invalid);
    EXPECT_TRUE(home.empty());
  }
}

TEST(Installer, WritesThePrivateInstallationAndTheManifest) {
  Home home;
  NativeHost::install(identifierA, home.path());

  for (const fs::path& directory :
       {home.path() / ".local", home.path() / ".local/share", home.installDirectory()}) {
    EXPECT_EQ(modeOf(directory), 0700u) << directory;
  }
  EXPECT_EQ(modeOf(home.executable()), 0700u);
  EXPECT_EQ(readWholeText(home.executable()), readWholeText(*ownExecutable()));
  EXPECT_EQ(modeOf(home.allowedOrigins()), 0600u);
  EXPECT_EQ(readWholeText(home.allowedOrigins()), R"([")" + extensionOrigin(identifierA) + R"("])");

  EXPECT_EQ(modeOf(home.manifest()), 0600u);
  const auto manifest = home.manifestJson();
  EXPECT_EQ(manifest, (nlohmann::json{{"name", "app.vireko.secure_storage"},
                                      {"description", "Vireko Secure Storage"},
                                      {"path", home.executable().string()},
                                      {"type", "stdio"},
                                      {"allowed_origins", {extensionOrigin(identifierA)}}}));
  // Pretty-printed: one member per line.
  EXPECT_NE(readWholeText(home.manifest()).find("\n  \"type\": \"stdio\",\n"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(home.installDirectory())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.path() == home.executable() || entry.path() == home.allowedOrigins() ||
                name == "install.lock" || name == "created-folders.json")
        << "left over: " << entry.path();
  }
}

// Under an umask of 000 nothing the installer makes is open to others: a
// hosts folder others could write to would let them put a manifest there
// whose "path" names their own program.
TEST(Installer, ModesDoNotDependOnTheUmask) {
  Home home;
  // Another home where a browser's own folder exists, as the browser made
  // it: that folder is left as it is.
  Home withBrowser;
  fs::create_directories(withBrowser.path() / ".config/vivaldi");
  fs::permissions(withBrowser.path() / ".config", fs::perms(0755));
  fs::permissions(withBrowser.path() / ".config/vivaldi", fs::perms(0755));
  const fs::path brave = withBrowser.path() / ".var/app/com.brave.Browser";
  fs::create_directories(brave);
  fs::permissions(brave, fs::perms(0755));
  {
    const ScopedUmask umask(0);
    NativeHost::install(identifierA, home.path());
    NativeHost::install(identifierA, withBrowser.path());
  }
  const std::pair<fs::path, mode_t> expected[] = {
      {home.path() / ".local", 0700},
      {home.path() / ".local/share", 0700},
      {home.installDirectory(), 0700},
      {home.executable(), 0700},
      {home.allowedOrigins(), 0600},
      {home.installDirectory() / "install.lock", 0600},
      {home.installDirectory() / "created-folders.json", 0600},
      {home.path() / ".config", 0700},
      {home.path() / ".config/google-chrome", 0700},
      {home.hosts(), 0700},
      {home.manifest(), 0600},
      {withBrowser.path() / ".config", 0755},
      {withBrowser.path() / ".config/vivaldi", 0755},
      {withBrowser.hosts("vivaldi"), 0700},
      {withBrowser.manifest("vivaldi"), 0600},
      {brave, 0755},
      {brave / "data", 0700},
      {brave / "data/VirekoSecureStorage", 0700},
      {brave / "data/VirekoSecureStorage/VirekoSecureStorage", 0700},
      {brave / "data/VirekoSecureStorage/allowed-origins.json", 0600},
      {brave / "config", 0700},
      {brave / "config/BraveSoftware", 0700},
      {brave / "config/BraveSoftware/Brave-Browser/NativeMessagingHosts", 0700},
      {brave / "config/BraveSoftware/Brave-Browser/NativeMessagingHosts/"
               "app.vireko.secure_storage.json",
       0600},
  };
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(modeOf(path), mode) << path;
  }
}

TEST(Installer, OriginsAreKeptInInstallationOrderWithoutRepeats) {
  Home home;
  NativeHost::install(identifierA, home.path());
  NativeHost::install(identifierB, home.path());
  NativeHost::install(identifierA, home.path());
  const nlohmann::json expected = {extensionOrigin(identifierA), extensionOrigin(identifierB)};
  EXPECT_EQ(readAllowedOrigins(home.allowedOrigins()), expected.get<std::vector<std::string>>());
  EXPECT_EQ(home.manifestJson()["allowed_origins"], expected);
}

// Origins "chrome-extension://" + 32 times one letter, for `count` letters
// from 'b' on (then from 'a' again): never includes identifierA's unless
// asked to.
std::vector<std::string> storedOrigins(std::size_t count, bool withA) {
  std::vector<std::string> origins;
  if (withA) origins.push_back(extensionOrigin(identifierA));
  for (std::size_t i = 0; origins.size() < count; ++i) {
    const char letter = static_cast<char>('b' + i % 15);
    std::string identifier(32, letter);
    identifier[0] = static_cast<char>('a' + i / 15);  // distinct past 15
    origins.push_back(extensionOrigin(identifier));
  }
  return origins;
}

TEST(Installer, StoredOriginLists) {
  struct Case {
    const char* name;
    std::string stored;
    bool accepted;
  };
  auto list = [](std::vector<std::string> origins) { return allowedOriginsText(origins); };
  auto with = [&](std::string entry) {
    return list({extensionOrigin(identifierB), entry, extensionOrigin(identifierA)});
  };
  const Case cases[] = {
      {"32 entries without the new origin", list(storedOrigins(32, false)), false},
      {"32 entries with the new origin", list(storedOrigins(32, true)), true},
      {"33 entries with the new origin", list(storedOrigins(33, true)), false},
      {"an entry of 31 letters", with("chrome-extension://" + std::string(31, 'c') + "/"), false},
      {"an entry without the closing slash", with("chrome-extension://" + std::string(32, 'c')),
       false},
      {"an entry in upper case", with("chrome-extension://" + std::string(32, 'C') + "/"), false},
      {"not JSON", "[\"chrome-extension://", false},
      {"a number among the strings", "[\"" + extensionOrigin(identifierA) + "\", 7]", false},
      {"an object", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    fs::create_directories(home.installDirectory());
    writeFile(home.allowedOrigins(), c.stored);
    fs::permissions(home.allowedOrigins(), fs::perms(0644));

    bool threw = false;
    try {
      NativeHost::install(identifierA, home.path());
    } catch (...) {
      threw = true;
    }
    EXPECT_EQ(threw, !c.accepted);
    // The new executable is in place either way.
    EXPECT_TRUE(fs::is_regular_file(home.executable()));
    if (c.accepted) {
      const auto stored = nlohmann::json::parse(c.stored);
      EXPECT_EQ(readWholeText(home.allowedOrigins()), stored.dump());
      EXPECT_EQ(modeOf(home.allowedOrigins()), 0600u);
      EXPECT_EQ(home.manifestJson()["allowed_origins"], stored);
    } else {
      EXPECT_EQ(readWholeText(home.allowedOrigins()), c.stored);
      EXPECT_FALSE(fs::exists(home.manifest()));
    }
  }
}

TEST(Installer, RepairsAnInterruptedInstallation) {
  Home home;
  fs::create_directories(home.installDirectory());
  fs::permissions(home.installDirectory(), fs::perms(0755));
  // Copies that killed installations left, under the old fixed name and
  // under names of their own, and one that a running installation holds.
  writeFile(home.installDirectory() / ".VirekoSecureStorage.new", "half a copy");
  writeFile(home.installDirectory() / ".VirekoSecureStorage.new.x1Y2z3", "half a copy");
  const fs::path live = home.installDirectory() / ".VirekoSecureStorage.new.live00";
  writeFile(live, "being written");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  writeFile(home.executable(), "the previous executable");

  NativeHost::install(identifierA, home.path());
  ::close(held);
  EXPECT_EQ(modeOf(home.installDirectory()), 0700u);
  EXPECT_FALSE(fs::exists(home.installDirectory() / ".VirekoSecureStorage.new"));
  EXPECT_FALSE(fs::exists(home.installDirectory() / ".VirekoSecureStorage.new.x1Y2z3"));
  EXPECT_EQ(readWholeText(live), "being written");
  EXPECT_EQ(readWholeText(home.executable()), readWholeText(*ownExecutable()));
  EXPECT_EQ(modeOf(home.executable()), 0700u);
}

TEST(Installer, OtherBrowsersGetTheManifestOnlyWhenPresent) {
  Home home;
  fs::create_directories(home.path() / ".config/BraveSoftware/Brave-Browser");
  fs::create_directories(home.path() / ".config/vivaldi");
  NativeHost::install(identifierA, home.path());

  EXPECT_EQ(readWholeText(home.manifest("BraveSoftware/Brave-Browser")),
            readWholeText(home.manifest()));
  EXPECT_EQ(modeOf(home.manifest("vivaldi")), 0600u);
  EXPECT_FALSE(fs::exists(home.path() / ".config/chromium"));
  EXPECT_FALSE(fs::exists(home.path() / ".config/microsoft-edge"));
}

// A browser installed as Flatpak sees only its own folder and cannot start
// a program outside its sandbox: each present one gets a copy in its
// folder, with the origins, and a manifest naming that copy; installing
// again updates every copy, and removal leaves nothing of ours there.
TEST(Installer, FlatpakBrowsersGetACopyInsideTheirOwnFolder) {
  Home home;
  const std::pair<std::string, std::string> flatpaks[] = {
      {"com.google.Chrome", "google-chrome"},
      {"com.brave.Browser", "BraveSoftware/Brave-Browser"},
      {"org.chromium.Chromium", "chromium"}};
  for (const auto& [app, browser] : flatpaks) fs::create_directories(home.path() / ".var/app" / app);
  fs::create_directories(home.path() / ".config/chromium");
  const std::vector<std::string> browsers = {"Chrome", "Chromium", "Chrome (Flatpak)",
                                             "Chromium (Flatpak)", "Brave (Flatpak)"};
  EXPECT_EQ(NativeHost::install(identifierA, home.path()), browsers);
  EXPECT_EQ(NativeHost::installedForText(browsers),
            "Installed for Chrome, Chromium, Chrome (Flatpak), Chromium (Flatpak) and Brave "
            "(Flatpak).");
  NativeHost::install(identifierB, home.path());

  const nlohmann::json origins = {extensionOrigin(identifierA), extensionOrigin(identifierB)};
  for (const auto& [app, browser] : flatpaks) {
    SCOPED_TRACE(app);
    const fs::path folder = home.path() / ".var/app" / app;
    const fs::path copy = folder / "data/VirekoSecureStorage/VirekoSecureStorage";
    EXPECT_EQ(modeOf(copy.parent_path()), 0700u);
    EXPECT_EQ(modeOf(copy), 0700u);
    EXPECT_EQ(readWholeText(copy), readWholeText(*ownExecutable()));
    EXPECT_EQ(nlohmann::json::parse(readWholeText(copy.parent_path() / "allowed-origins.json")),
              origins);
    const fs::path manifest =
        folder / "config" / browser / "NativeMessagingHosts/app.vireko.secure_storage.json";
    EXPECT_EQ(modeOf(manifest), 0600u);
    const auto written = nlohmann::json::parse(readWholeText(manifest));
    EXPECT_EQ(written["path"], copy.string());
    EXPECT_EQ(written["allowed_origins"], origins);
  }
  // Not installed as Flatpak: nothing made for it.
  EXPECT_FALSE(fs::exists(home.path() / ".var/app/com.vivaldi.Vivaldi"));
  EXPECT_EQ(home.manifestJson("chromium")["path"], home.executable().string());

  NativeHost::remove(home.path(), false);
  for (const auto& [app, browser] : flatpaks) {
    SCOPED_TRACE(app);
    const fs::path folder = home.path() / ".var/app" / app;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "left in " << folder;
  }
  EXPECT_FALSE(fs::exists(home.installDirectory()));
  EXPECT_FALSE(fs::exists(home.manifest("chromium")));
}

// A Flatpak browser can write in its own folder, and so put a link in place
// of one of our folders there: the installer and removal, which run outside
// its sandbox, must not follow it elsewhere in the home (to the manifests of
// a browser outside the sandbox above all, which would then start a program
// the sandboxed browser can change). They refuse before changing anything.
TEST(Installer, ALinkInAFlatpakBrowsersFolderLeadsNowhere) {
  const struct {
    const char* link;
    const char* target;  // relative to the home
  } plants[] = {
      {"data", "elsewhere"},
      {"data/VirekoSecureStorage", "elsewhere"},
      {"config", ".config"},
      {"config/google-chrome/NativeMessagingHosts", ".config/google-chrome/NativeMessagingHosts"},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.link);
    Home home;
    const fs::path app = home.path() / ".var/app/com.google.Chrome";
    fs::create_directories((app / plant.link).parent_path());
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directories(home.hosts());
    fs::create_directory_symlink(home.path() / plant.target, app / plant.link);
    writeFile(home.manifest(), "the manifest of a browser outside the sandbox");

    try {
      NativeHost::install(identifierA, home.path());
      ADD_FAILURE() << "installed through the link";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::not_a_directory) << error.what();
    }
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
    EXPECT_EQ(readWholeText(home.manifest()), "the manifest of a browser outside the sandbox");
    EXPECT_FALSE(fs::exists(home.installDirectory()));
  }

  // Planted after an installation: removal refuses, and leaves what the link
  // leads to alone.
  Home home;
  const fs::path app = home.path() / ".var/app/com.google.Chrome";
  fs::create_directories(app);
  NativeHost::install(identifierA, home.path());
  const fs::path hosts = app / "config/google-chrome/NativeMessagingHosts";
  fs::remove_all(hosts);
  fs::create_directory_symlink(home.hosts(), hosts);
  const std::string outside = readWholeText(home.manifest());
  EXPECT_THROW(NativeHost::remove(home.path(), false), fs::filesystem_error);
  EXPECT_EQ(readWholeText(home.manifest()), outside);
  EXPECT_TRUE(fs::exists(home.executable()));
}

// Through the real executable: HOME is the only way to point it at a home.
struct InstallRun : Home {
  Environment environment() const {
    return {{"HOME", path().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
  ProcessResult run(std::vector<std::string> arguments, Environment extra = {}) const {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = environment();
    for (auto& [name, value] : extra) options.environment[name] = value;
    return vireko::testing::run(options);
  }
};

const std::string installedLine =
    "Vireko Secure Storage installed. Return to the extension and choose Use installed system "
    "storage.\nInstalled for Chrome.\n";
const std::string installFailedLine =
    "Could not install Vireko Secure Storage. No account was transferred.\n";

TEST(InstallCommand, IdentifierAfterTheFlagAndTheInstalledCopyReinstalling) {
  InstallRun home;
  const fs::path config = home.path() / "settings";
  auto first = home.run({hostExecutable().string(), "--install", identifierA},
                        {{"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, installedLine);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(readWholeText(home.executable()), readWholeText(hostExecutable()));
  // The real user's browsers read their configuration from XDG_CONFIG_HOME.
  const fs::path manifest =
      config / "google-chrome/NativeMessagingHosts/app.vireko.secure_storage.json";
  EXPECT_EQ(nlohmann::json::parse(readWholeText(manifest))["path"], home.executable().string());
  EXPECT_FALSE(fs::exists(home.path() / ".config"));

  // The installed copy installing for a second extension: no copy is made
  // (the file is the same one, untouched), both files are rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(home.executable().c_str(), &before), 0);
  auto second = home.run({home.executable().string(), "--install", identifierB},
                         {{"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, installedLine);
  struct stat after {};
  ASSERT_EQ(::stat(home.executable().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);
  const nlohmann::json both = {extensionOrigin(identifierA), extensionOrigin(identifierB)};
  EXPECT_EQ(readAllowedOrigins(home.allowedOrigins()), both.get<std::vector<std::string>>());
  EXPECT_EQ(nlohmann::json::parse(readWholeText(manifest))["allowed_origins"], both);
}

// A symbolic link or a file where the install directory belongs: the
// installer neither follows nor tramples it, and changes nothing at all.
TEST(InstallCommand, SomethingElseInTheInstallDirectorysPlaceStopsItBeforeAnyChange) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "regular file");
    InstallRun home;
    TemporaryDirectory elsewhere;
    fs::permissions(elsewhere.path(), fs::perms(0755));
    writeFile(elsewhere.path() / "kept", "kept");
    fs::create_directories(home.installDirectory().parent_path());
    if (link) {
      fs::create_directory_symlink(elsewhere.path(), home.installDirectory());
    } else {
      writeFile(home.installDirectory(), "a file");
      fs::permissions(home.installDirectory(), fs::perms(0644));
    }
    const auto result = home.run({hostExecutable().string(), "--install", identifierA});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, installFailedLine);
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
    EXPECT_EQ(modeOf(elsewhere.path()), 0755u);
    EXPECT_EQ(modeOf(home.installDirectory()), link ? 0755u : 0644u);
    EXPECT_EQ(fs::is_symlink(home.installDirectory()), link);

    // Removal through a link would report the installation removed while
    // leaving it whole: it fails and removes nothing.
    if (link) {
      fs::create_directories(home.hosts());
      writeFile(home.manifest(), "{}");
      const auto removal = home.run({hostExecutable().string(), "--uninstall"});
      EXPECT_EQ(removal.exitStatus, 1);
      EXPECT_EQ(removal.err, "Could not remove Vireko Secure Storage.\n");
      EXPECT_TRUE(fs::is_symlink(home.installDirectory()));
      EXPECT_TRUE(fs::exists(home.manifest()));
      EXPECT_EQ(readWholeText(elsewhere.path() / "kept"), "kept");
    }
  }
}

// The allowed-origins file is only ever a regular file: a FIFO, a device or
// a directory in its place is unreadable, at once, for the host and the
// installer alike (a FIFO nobody writes to would block an ordinary open).
TEST(AllowedOriginsFile, AnythingButARegularFileIsUnreadableWithoutWaiting) {
  TemporaryDirectory directory;
  const fs::path fifo = directory.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(directory.path() / "directory");
  for (const fs::path& path : {fifo, directory.path() / "directory", fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto read = std::async(std::launch::async, [&] { return readAllowedOrigins(path); });
    const bool finished = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Lets a reader stuck on the FIFO go before the test ends.
    if (!finished) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(finished);
    EXPECT_FALSE(read.get().has_value());
  }

  HostCopy host(std::vector<std::string>{extensionOrigin(identifierA)});
  const fs::path file = host.directory() / std::string(allowedOriginsFileName);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const auto session = host.session(extensionOrigin(identifierA), "");
  EXPECT_FALSE(session.timedOut);
  EXPECT_EQ(session.exitStatus, 1);

  Home home;
  fs::create_directories(home.installDirectory());
  ASSERT_EQ(::mkfifo(home.allowedOrigins().c_str(), 0600), 0);
  auto install =
      std::async(std::launch::async, [&] { NativeHost::install(identifierA, home.path()); });
  const bool finished = install.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) ::close(::open(home.allowedOrigins().c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(finished);
  EXPECT_EQ(hostFailureOf([&] { install.get(); }), HostFailure::invalid);
}

// Installers running at once each stage their own copy: whoever wins, a
// reader of the installed path sees the whole executable with its final
// mode, never a copy being written.
TEST(InstallCommand, ParallelInstallersNeverExposeAPartialExecutable) {
  InstallRun home;
  const std::string expected = readWholeText(hostExecutable());
  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::atomic<int> partial = 0;
  std::thread reader([&] {
    while (!done) {
      const int fd = ::open(home.executable().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat info {};
      ::fstat(fd, &info);
      ::close(fd);
      ++seen;
      if (static_cast<std::size_t>(info.st_size) != expected.size() ||
          (info.st_mode & 07777) != 0700) {
        ++partial;
      }
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> installers;
    for (int i = 0; i < 4; ++i) {
      installers.emplace_back([&] {
        home.run({hostExecutable().string(), "--install", identifierA});
      });
    }
    for (auto& installer : installers) installer.join();
  }
  done = true;
  reader.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(readWholeText(home.executable()), expected);
  // Every run's staging copy went into place or away with its run.
  for (const auto& entry : fs::directory_iterator(home.installDirectory())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".VirekoSecureStorage.new"))
        << entry.path();
  }
}

// Installers for different extensions at once, as a script or a package
// hook may run them: each reads, changes and writes back the list in turn,
// so no origin is lost and every manifest lists what the file lists.
TEST(InstallCommand, ParallelInstallersForManyExtensionsLoseNothing) {
  const std::vector<std::string> identifiers = {identifierA, identifierB, std::string(32, 'c'),
                                                std::string(32, 'd')};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    InstallRun home;
    fs::create_directories(home.path() / ".config/vivaldi");
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& identifier : identifiers) {
      runs.push_back(std::async(std::launch::async, [&home, identifier] {
        return home.run({hostExecutable().string(), "--install", identifier});
      }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get().exitStatus, 0);

    const auto listed = readAllowedOrigins(home.allowedOrigins());
    ASSERT_TRUE(listed.has_value());
    std::set<std::string> expected;
    for (const auto& identifier : identifiers) expected.insert(extensionOrigin(identifier));
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), expected);
    EXPECT_EQ(listed->size(), identifiers.size());
    EXPECT_EQ(home.manifestJson()["allowed_origins"], nlohmann::json(*listed));
    EXPECT_EQ(home.manifestJson("vivaldi")["allowed_origins"], nlohmann::json(*listed));
  }
}

// Installers for one extension at once never fail, whichever clean-up of
// staging copies runs when.
TEST(InstallCommand, ParallelInstallersForOneExtensionNeverFail) {
  InstallRun home;
  int failed = 0;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::async(std::launch::async, [&home] {
        return home.run({hostExecutable().string(), "--install", identifierA});
      }));
    }
    for (auto& run : runs) failed += run.get().exitStatus != 0 ? 1 : 0;
  }
  EXPECT_EQ(failed, 0) << "of 100 runs";
  EXPECT_EQ(readWholeText(home.executable()), readWholeText(hostExecutable()));
  EXPECT_EQ(readAllowedOrigins(home.allowedOrigins()),
            std::vector<std::string>{extensionOrigin(identifierA)});
}

TEST(InstallCommand, RefusalPrintsTheFailureLineOnly) {
  InstallRun home;
  // "--install" with a bad identifier, and alone in a development build
  // with no display for the prompt.
  std::vector<std::vector<std::string>> refused = {
      {hostExecutable().string(), "--install", std::string(31, 'a') + "q"}};
  if (NativeBuild::extensionID.empty()) refused.push_back({hostExecutable().string(), "--install"});
  for (const auto& arguments : refused) {
    const auto result = home.run(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, installFailedLine);
    EXPECT_TRUE(home.empty());
  }
}

// An application folder whose host resource can be told apart from the
// program itself.
struct ApplicationFolder {
  TemporaryDirectory directory;
  fs::path program() const { return directory.path() / "VirekoSecureStorage"; }
  fs::path resource() const { return directory.path() / "VirekoNativeHost"; }
  explicit ApplicationFolder(bool withResource) {
    fs::copy_file(hostExecutable(), program());
    writeFile(directory.path() / "app.vireko.secure_storage.desktop",
              readWholeText(fs::path(VIREKO_APP_DIRECTORY) / "app.vireko.secure_storage.desktop"));
    if (withResource) writeFile(resource(), "the host resource");
  }
};

TEST(InstallCommand, FromTheApplicationFolderTheHostResourceIsInstalled) {
  InstallRun home;
  ApplicationFolder folder(true);
  const auto result = home.run({folder.program().string(), "--install", identifierA});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(readWholeText(home.executable()), "the host resource");

  InstallRun other;
  ApplicationFolder broken(false);
  const auto refused = other.run({broken.program().string(), "--install", identifierA});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, installFailedLine);
  EXPECT_FALSE(fs::exists(other.executable()));
  EXPECT_TRUE(fs::is_directory(other.installDirectory()));
  EXPECT_TRUE(fs::is_directory(other.hosts()));
}

TEST(LaunchMode, TheApplicationFolderOpensTheWindowAndTheInstalledCopyDoesNot) {
  InstallRun home;
  const fs::path application = fs::path(VIREKO_APP_DIRECTORY) / "VirekoSecureStorage";
  // No display: the window mode is chosen and fails with a word, not the
  // messaging mode's silent refusal.
  const auto window = home.run({application.string()});
  EXPECT_EQ(window.exitStatus, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_NE(window.err.find("needs a graphical display"), std::string::npos) << window.err;
  EXPECT_NE(window.err.find("run: ./VirekoSecureStorage --install <extension ID>\n"),
            std::string::npos)
      << window.err;

  // Only the program's own entry makes a folder its application folder:
  // beside another entry the program installs itself, as from any folder.
  TemporaryDirectory foreign;
  const fs::path program = foreign.path() / "VirekoSecureStorage";
  fs::copy_file(hostExecutable(), program);
  writeFile(foreign.path() / "other.app.desktop", "[Desktop Entry]\nType=Application\n");
  InstallRun elsewhere;
  EXPECT_EQ(elsewhere.run({program.string(), "--install", identifierA}).exitStatus, 0);
  EXPECT_TRUE(fs::exists(elsewhere.executable()));

  // Started by the browser from the folder, with an origin: messaging mode,
  // and the folder has no allowed-origins file.
  const auto browser = home.run({application.string(), extensionOrigin(identifierA)});
  EXPECT_EQ(browser.exitStatus, 1);
  EXPECT_EQ(browser.out + browser.err, "");

  ASSERT_EQ(home.run({application.string(), "--install", identifierA}).exitStatus, 0);
  const auto installed = home.run({home.executable().string()});
  EXPECT_EQ(installed.exitStatus, 1);
  EXPECT_EQ(installed.out + installed.err, "");
}

// The dynamic loader's own account of what it maps.
std::string loadedLibraries(const ProcessOptions& options) {
  ProcessOptions traced = options;
  traced.environment["LD_DEBUG"] = "files";
  return vireko::testing::run(traced).err;
}

TEST(LaunchMode, GtkIsLoadedOnlyForADialog) {
  REQUIRE_PRIVATE_SESSION();
  HostCopy host(std::vector<std::string>{extensionOrigin(identifierA)});
  ProcessOptions messaging;
  messaging.arguments = {host.executable().string(), extensionOrigin(identifierA)};
  // A status request needs no keyring, so not even GIO is loaded.
  messaging.input = frameMessage({{"type", "status"}});
  const std::string statusTrace = loadedLibraries(messaging);
  EXPECT_NE(statusTrace.find("libc.so"), std::string::npos) << "no loader trace";
  EXPECT_EQ(statusTrace.find("libgio"), std::string::npos);
  // A request that reaches the keyring loads GIO, and still no GTK and no
  // libsecret.
  messaging.input += frameMessage({{"type", "metadata"}, {"id", vireko::testing::newUuid()}});
  const std::string messagingTrace = loadedLibraries(messaging);
  EXPECT_NE(messagingTrace.find("libgio"), std::string::npos);
  EXPECT_EQ(messagingTrace.find("libsecret"), std::string::npos);
  EXPECT_EQ(messagingTrace.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(messagingTrace.find("libgdk-3"), std::string::npos);

  InstallRun home;
  ProcessOptions install;
  install.arguments = {hostExecutable().string(), "--install", identifierA};
  install.environment = home.environment();
  EXPECT_EQ(loadedLibraries(install).find("libgtk-3"), std::string::npos);

  // The same trace does see GTK when a dialog is wanted.
  ProcessOptions window;
  window.arguments = {(fs::path(VIREKO_APP_DIRECTORY) / "VirekoSecureStorage").string()};
  window.environment = home.environment();
  EXPECT_NE(loadedLibraries(window).find("libgtk-3"), std::string::npos);
}

}  // namespace
}  // namespace vireko::testing
