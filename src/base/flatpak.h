// Flatpak sandboxes, as far as the hosts of one user must agree on them.
//
// A browser installed as Flatpak starts its hosts inside its own sandbox.
// There the runtime directory ($XDG_RUNTIME_DIR) is private to the sandbox,
// except for $XDG_RUNTIME_DIR/app/<app id>, which Flatpak shares with the
// same path outside; and /.flatpak-info names the app.
#pragma once

#include <string>
#include <string_view>

namespace vireko {

// The Flatpak apps of the browsers served, in the fixed order in which a
// host outside every sandbox takes their locks (file_lock.h).
inline constexpr std::string_view flatpakBrowserApps[] = {
    "com.google.Chrome", "org.chromium.Chromium", "com.brave.Browser", "com.vivaldi.Vivaldi",
    "com.microsoft.Edge",
};

// The id of the app whose Flatpak sandbox this process runs in, read once
// from /.flatpak-info ("name" in its "[Application]" group); empty outside
// a sandbox, and when the file names no app id of a sound form (letters,
// digits, "_" and "-" in dot-separated parts). Never throws.
const std::string& flatpakSandboxApp() noexcept;

// The same, from the text of an info file.
std::string flatpakAppOfInfo(std::string_view info);

}  // namespace vireko
