// The executable's C++ heap wipes every block before it is freed.
//
// Requests, stored items and decrypted records pass through std::string,
// nlohmann::json and the containers of the standard library, and through
// the buffers nlohmann's parser and serialiser keep for themselves (its
// lexer holds each token in a vector of its own, whatever allocator the JSON
// type is given). Each of these frees copies of the text as it grows or
// ends. Wiping at the one place they all free through reaches every such
// copy, where a wiping type would have to be threaded through each of them
// and would still miss the libraries' own buffers. The cost is one pass
// over each freed block, small beside the parsing that filled it.
//
// Only the executable replaces these; the tests and tools keep the plain
// heap. operator new stays the library's, which takes its blocks from
// malloc, so free() is the matching release.
#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// AddressSanitizer replaces the allocator to keep freed blocks aside and to
// match each release with its allocation; a sanitized build keeps its own.
#if defined(__SANITIZE_ADDRESS__)
#define VIREKO_WIPED_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIREKO_WIPED_HEAP 0
#endif
#endif
#ifndef VIREKO_WIPED_HEAP
#define VIREKO_WIPED_HEAP 1
#endif

#if VIREKO_WIPED_HEAP

namespace {

void wipeAndFree(void* block) noexcept {
  if (block == nullptr) return;
  // The whole usable block, not only the size asked for: a string's
  // capacity beyond its length held earlier text too.
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept { wipeAndFree(block); }
void operator delete[](void* block) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }

#endif
