// The stored item: the JSON object the vault store keeps for one vault,
//   {"vault": <vault envelope>, "key": "<vault key, Base64url>", "locked": <bool>}
// Other members are kept as they are. The request handlers write it; the
// store neither reads nor checks what is inside.
#pragma once

#include <string_view>

namespace vireko::storedItem {

inline constexpr std::string_view vaultMember = "vault";
inline constexpr std::string_view keyMember = "key";
inline constexpr std::string_view lockedMember = "locked";

}  // namespace vireko::storedItem
