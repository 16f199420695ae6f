// Replacing a small file in one step, so that a reader sees the old file or
// the new one, never a half-written one.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ntpsyncd {

// Writes `length` bytes of `text` into a new file at `temporary_path` (which
// must be in the directory of `path`), gives it the permissions `mode`
// whatever the umask, flushes it to its storage and renames it to `path`.
// True when `path` now holds the text.
//
// The temporary file is created exclusively and never through a symbolic
// link. Anything found at `temporary_path` (a file left by a write that was
// cut short, or a link planted there) is unlinked, which removes the name
// and never touches what a link points to, and the creation is tried once
// more. On any failure (no directory, a read-only or full file system, a
// name that cannot be replaced) `path` is left as it was, the temporary file
// is removed, and the result is false; nothing is written anywhere else.
// No heap allocation.
bool ReplaceFile(const char* path, const char* temporary_path, const char* text, size_t length,
                 mode_t mode);

}  // namespace ntpsyncd
