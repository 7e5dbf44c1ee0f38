#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace app {

// Tells whether the program may create files in a folder.
using WritableProbe = std::function<bool(const std::filesystem::path&)>;

// The real probe: access(W_OK), which also says no on a read-only mount.
bool FolderWritable(const std::filesystem::path& folder);

// The state folder of the XDG base directories: $XDG_STATE_HOME when it is an absolute path,
// else home/.local/state.
std::filesystem::path StateHome(const char* xdg_state_home, const std::filesystem::path& home);

// The configuration folder of the XDG base directories: $XDG_CONFIG_HOME when it is an absolute
// path, else home/.config.
std::filesystem::path ConfigHome(const char* xdg_config_home, const std::filesystem::path& home);

// The user's download folder as the desktop names it: XDG_DOWNLOAD_DIR of user-dirs.dirs in the
// configuration folder ("$HOME/Descargas" or an absolute path), else home/Downloads. An entry
// naming the home folder itself means the desktop has none, so the default holds.
std::filesystem::path DownloadFolder(const std::filesystem::path& config_home,
                                     const std::filesystem::path& home);

// The application's own folder inside the state folder.
inline constexpr std::string_view kStateFolderName = "tovra-remote-access";

// Creates folder and its missing parents, owner-only (0700) as the XDG rules ask; an existing
// folder is left as it is.
common::Status EnsurePrivateFolder(const std::filesystem::path& folder);

}  // namespace app
