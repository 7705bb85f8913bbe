// Small helpers shared by the tests: bytes from text, and the failure an
// operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace vireko::testing {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// The HostFailure that `call` throws, or nothing when it returns. Another
// error fails the test.
inline std::optional<HostFailure> hostFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const HostError& error) {
    return error.failure();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "threw another error: " << error.what();
  }
  return std::nullopt;
}

}  // namespace vireko::testing
