/*
 * Maps each HostFailure to its wire code and back, with rawValue as the single table.
 */
#include "base/failure.h"

namespace vireko {

std::string_view rawValue(HostFailure failure) noexcept {
  switch (failure) {
    case HostFailure::invalid:
      return "INVALID_REQUEST";
    case HostFailure::locked:
      return "LOCKED";
    case HostFailure::storage:
      return "STORAGE_ERROR";
    case HostFailure::expiring:
      return "CODE_EXPIRING";
  }
  return "STORAGE_ERROR";
}

std::optional<HostFailure> hostFailure(std::string_view raw) noexcept {
  // A failure missing from this list would not be recognised.
  for (auto failure :
       {HostFailure::invalid, HostFailure::locked, HostFailure::storage, HostFailure::expiring}) {
    if (rawValue(failure) == raw) return failure;
  }
  return std::nullopt;
}

// data() is NUL-terminated here only because rawValue returns string literals.
const char* HostError::what() const noexcept { return rawValue(failure_).data(); }

}  // namespace vireko
