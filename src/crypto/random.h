// Random bytes from the kernel's generator (getrandom).
#pragma once

#include <cstdint>
#include <span>

namespace vireko {

// Fills `bytes`. Throws std::system_error when the kernel gives none.
void fillRandom(std::span<std::uint8_t> bytes);

}  // namespace vireko
