// The installer window: what a user sees after opening the program from its
// application folder.
#pragma once

#include <string_view>

namespace vireko::NativeHost {

// The installer window's flow; returns the exit status. Never throws:
// failures are shown and discarded. Without a display it prints how to
// install from a terminal and returns 1.
int installerWindow() noexcept;

// A result alert with the one button "Done".
void notice(std::string_view title, std::string_view text);

}  // namespace vireko::NativeHost
