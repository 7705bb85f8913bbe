// The application folder, Linux's stand-in for an application bundle.
//
// A user unpacks a folder holding the program "VirekoSecureStorage", the
// host executable "VirekoNativeHost" that the installer copies, and the
// desktop entry "app.vireko.secure_storage.desktop" (the bundle
// identifier and ".desktop"). The running executable's own directory (from
// /proc/self/exe) is the main bundle when it holds that entry; any other
// desktop entry beside the executable does not count. The install
// directory holds no desktop entry, so the installed copy is never taken
// for the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireko {

inline constexpr std::string_view hostResourceName = "VirekoNativeHost";
inline constexpr std::string_view desktopEntrySuffix = ".desktop";

// The running executable's own file (symbolic links resolved), or nothing.
std::optional<std::filesystem::path> ownExecutable() noexcept;

// The main bundle's directory, or nothing when the executable does not run
// from an application folder.
std::optional<std::filesystem::path> mainBundleDirectory() noexcept;

// The executable the installer copies: the application folder's host
// resource when the program runs from one, else the program's own file.
// Nothing when there is none (a folder without the resource included).
std::optional<std::filesystem::path> installSource() noexcept;

// The identifier of the application folder the executable runs from, or
// nothing when it does not run from one.
std::optional<std::string> mainBundleIdentifier() noexcept;

// Where the Debian package puts the program, for every user of the machine.
inline constexpr std::string_view systemProgramPath =
    "/usr/lib/vireko-secure-storage/VirekoSecureStorage";

// Whether the running executable is that system installation's program.
// Its --install and --uninstall act on the user's own installation only.
bool runsFromSystemInstallation() noexcept;

// The third-party notices: the build writes them beside the program in the
// application folder, and the Debian package puts them with its
// documentation.
inline constexpr std::string_view noticesFileName = "THIRD-PARTY-NOTICES";
inline constexpr std::string_view systemNoticesPath =
    "/usr/share/doc/vireko-secure-storage/THIRD-PARTY-NOTICES.gz";

// The notices of the running program: the file beside it, or the system
// installation's; nothing for a copy without either (the installed one,
// whose notices are in the folder it was installed from).
std::optional<std::filesystem::path> noticesFile() noexcept;

}  // namespace vireko
