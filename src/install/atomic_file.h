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

// Copies `source` to a staging file of its own beside `target`, named
// `stagingPrefix` + "." + six random characters and created exclusively,
// flushes it, gives it `mode`, then renames it over `target`. The staging
// file is flock-ed for as long as it exists, so removeStaleStagingFiles of
// a parallel run leaves it alone; a file such a clean-up took in the moment
// before the lock is given up for a new one. Throws
// std::filesystem::filesystem_error on failure, after deleting the staging
// file.
void installFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::string_view stagingPrefix, mode_t mode);

// Deletes the staging files in `directory` left by runs of
// installFileAtomically that were killed before they finished: regular
// files whose name is `stagingPrefix` or starts with `stagingPrefix` + ".",
// and that no live run holds. Best effort; never throws.
void removeStaleStagingFiles(const std::filesystem::path& directory,
                             std::string_view stagingPrefix) noexcept;

}  // namespace vireko
