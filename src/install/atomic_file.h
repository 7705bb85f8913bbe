// Whole-file replacement that no reader ever sees half done.
//
// The new content goes to a temporary file in the target's own directory
// (same file system, so the final rename is atomic), is flushed to disk,
// gets its final permissions, and only then is renamed over the target. A
// reader sees the old file or the new one, never a partial or a
// wrongly-permissioned one. On any failure the temporary file is deleted
// and the target is left as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace vireko {

// Replaces `target` with `content`, permissions `mode`. Throws
// std::filesystem::filesystem_error on failure.
void replaceFileAtomically(const std::filesystem::path& target, std::string_view content,
                           mode_t mode);

// Copies `source` to `staging` (which must not exist), gives it `mode`,
// then renames it over `target`. Throws std::filesystem::filesystem_error
// on failure, after deleting the staging file.
void installFileAtomically(const std::filesystem::path& source,
                           const std::filesystem::path& staging,
                           const std::filesystem::path& target, mode_t mode);

}  // namespace vireko
