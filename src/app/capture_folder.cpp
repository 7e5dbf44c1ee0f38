/*
 * Works out the XDG state, configuration and download folders and creates private folders.
 * Environment values count only when they are absolute paths. The download folder comes from the
 * first XDG_DOWNLOAD_DIR line of user-dirs.dirs, parsed by UserDirsDownload and QuotedValue, with
 * home/Downloads as the fallback.
 */
#include "app/capture_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace app {

bool FolderWritable(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}

std::filesystem::path StateHome(const char* xdg_state_home, const std::filesystem::path& home) {
  // An empty or relative value is ignored, as if the variable were unset.
  if (xdg_state_home != nullptr && std::filesystem::path(xdg_state_home).is_absolute()) {
    return xdg_state_home;
  }
  return home / ".local" / "state";
}

namespace {

// The text between the quotes of `KEY="value"`, with the shell escapes user-dirs.dirs may hold.
std::optional<std::string> QuotedValue(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return value;
    // A backslash keeps the next character literally, so an escaped quote does not end the value.
    if (c == '\\' && i + 1 < text.size()) {
      value.push_back(text[++i]);
      continue;
    }
    value.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> UserDirsDownload(const std::filesystem::path& config_home,
                                                      const std::filesystem::path& home) {
  std::ifstream in(config_home / "user-dirs.dirs");
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  // Only the first matching line counts, even when its value is unusable; a missing file yields no
  // lines and so the default.
  for (std::string line; std::getline(in, line);) {
    std::string_view text(line);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(kKey)) continue;
    const auto value = QuotedValue(text.substr(kKey.size()));
    if (!value) return std::nullopt;
    std::filesystem::path folder;
    if (*value == "$HOME" || *value == "$HOME/") return std::nullopt;
    if (value->starts_with("$HOME/")) {
      // Example: "$HOME/Descargas" with home /home/u gives /home/u/Descargas; substr(6) drops
      // "$HOME/".
      folder = home / value->substr(6);
    } else if (value->starts_with("/")) {
      folder = *value;
    } else {
      return std::nullopt;
    }
    // Folds dot segments, so "$HOME/a/../Downloads" gives home/Downloads.
    return folder.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path ConfigHome(const char* xdg_config_home, const std::filesystem::path& home) {
  if (xdg_config_home != nullptr && std::filesystem::path(xdg_config_home).is_absolute()) {
    return xdg_config_home;
  }
  return home / ".config";
}

std::filesystem::path DownloadFolder(const std::filesystem::path& config_home,
                                     const std::filesystem::path& home) {
  return UserDirsDownload(config_home, home).value_or(home / "Downloads");
}

common::Status EnsurePrivateFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects each missing level while walking up to the first existing ancestor; an error from
  // exists counts as missing.
  for (std::filesystem::path at = folder; !at.empty() && !std::filesystem::exists(at, ec);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Creating from the outermost level down lets each mkdir find its parent in place; EEXIST, as
  // from a concurrent creation, is accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Fail(common::Errorf("failed to create log folder: mkdir {}: {}", it->string(),
                                         std::strerror(errno)));
    }
  }
  // Also catches a path that already existed as a file, which the loops above leave alone.
  if (!std::filesystem::is_directory(folder, ec)) {
    return common::Fail(
        common::Errorf("failed to create log folder: {} is not a folder", folder.string()));
  }
  return common::Ok();
}

}  // namespace app
