/*
 * Opens or creates files that only the effective user can read or write, refusing symbolic links
 * and files of other users, and creates unique temporary files beside a target.
 */
#include "common/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace common {

Result<int> OpenOwnerOnly(const std::filesystem::path& path, bool append) {
  const auto fail = [&](std::string_view reason) {
    return Fail(Errorf("open {}: {}", path.string(), reason));
  };
  // Truncation waits until the file is known to be ours.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const auto refuse = [&](std::string_view reason) {
    ::close(fd);
    return fail(reason);
  };
  struct stat info {};
  // The checks use the opened descriptor, not the path, so they apply to the very file that will
  // be written.
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (info.st_uid != ::geteuid()) return refuse("owned by another user");
  // The mode is changed only when its bits differ; a file of ours at 0644 becomes 0600.
  if ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return refuse(std::strerror(errno));
  }
  if (!append && ::ftruncate(fd, 0) != 0) return refuse(std::strerror(errno));
  return fd;
}

Result<TemporaryFile> CreateTemporaryBeside(const std::filesystem::path& target) {
  std::string name = target.string() + ".XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("create {}: {}", name, std::strerror(errno)));
  return TemporaryFile{fd, std::move(name)};
}

bool OwnedByUs(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a link is judged as itself.
  return ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace common
