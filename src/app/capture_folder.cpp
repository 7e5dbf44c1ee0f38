#include "app/capture_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace app {

bool FolderWritable(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}

std::filesystem::path StateHome(const char* xdg_state_home, const std::filesystem::path& home) {
  if (xdg_state_home != nullptr && std::filesystem::path(xdg_state_home).is_absolute()) {
    return xdg_state_home;
  }
  return home / ".local" / "state";
}

common::Status EnsurePrivateFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path at = folder; !at.empty() && !std::filesystem::exists(at, ec);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Fail(common::Errorf("failed to create log folder: mkdir {}: {}", it->string(),
                                         std::strerror(errno)));
    }
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return common::Fail(
        common::Errorf("failed to create log folder: {} is not a folder", folder.string()));
  }
  return common::Ok();
}

}  // namespace app
