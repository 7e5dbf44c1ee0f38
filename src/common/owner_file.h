#pragma once

#include <filesystem>

#include "common/error.h"

namespace common {

// Files that only their owner can read and that a link planted by someone else cannot redirect
// (log captures and the copies and addresses handed to the user may hold what a customer's bus
// carries, or a key).

// Opens path for writing, appending or truncating, and creates it with mode 0600. Refuses a
// symbolic link, anything but a regular file and a file of another user; an existing file of
// ours is made 0600. Errors read "open <path>: <reason>".
Result<int> OpenOwnerOnly(const std::filesystem::path& path, bool append);

// A new file with mode 0600 and a unique name beside target ("<target>.XXXXXX"), created
// exclusively, so that nothing planted under a guessable name is written through: the place to
// write what takes target's name (by rename) only when complete. Errors read
// "create <path>: <reason>".
struct TemporaryFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<TemporaryFile> CreateTemporaryBeside(const std::filesystem::path& target);

// True when path itself exists, is not a symbolic link (a link is never followed, so a dangling
// one or one to our own file does not count either) and belongs to the effective user.
bool OwnedByUs(const std::filesystem::path& path);

}  // namespace common
