// SecretBytes: the one home of key material and decrypted plaintext.
//
// Move-only, so a key is never silently copied into a second buffer, and
// wiped with explicit_bzero when it dies. Compare two of them (or any key and
// MAC) with equalConstantTime, never with ==.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace vireko {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size)
      : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}
  // A copy of `bytes`; the caller stays responsible for wiping its own copy.
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }

  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }

  // The bytes viewed as text (for plaintext that is UTF-8 JSON).
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

 private:
  void wipe() noexcept {
    if (data_) explicit_bzero(data_.get(), size_);
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The bytes of a text, viewed in place.
inline std::span<const std::uint8_t> asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True when `a` and `b` hold the same bytes. Takes time that depends only on
// the lengths, never on where the first difference lies.
inline bool equalConstantTime(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  // Keep the compiler from turning the loop into an early exit.
  asm volatile("" : "+r"(difference));
  return difference == 0;
}

}  // namespace vireko
