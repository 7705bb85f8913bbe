// Build identity: the constants fixed when the program is built, and the
// check whether the running executable is the maker's signed release.
#pragma once

#include <string_view>

#include "base/build_settings.h"

namespace vireko::NativeBuild {

// The host's version, reported as "app_version".
inline constexpr std::string_view version = VIREKO_VERSION;

// The published extension's identifier, or empty in a development build.
// Whether it is empty chooses between the release and development flows of
// the installer and the installer window.
inline constexpr std::string_view extensionID = VIREKO_EXTENSION_ID;

// The Ed25519 public key (hex) that a release signature must verify under;
// empty in a development build.
inline constexpr std::string_view releasePublicKey = VIREKO_RELEASE_PUBLIC_KEY;

// Hosts of the one supported sign-in flow (lower-case DNS names).
inline constexpr std::string_view portalHost = VIREKO_PORTAL_HOST;
inline constexpr std::string_view identityProviderHost = VIREKO_IDP_HOST;

// The bundle identifier and native-messaging host name.
inline constexpr std::string_view bundleIdentifier = "app.vireko.secure_storage";

}  // namespace vireko::NativeBuild
