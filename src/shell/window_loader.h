#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/error.h"
#include "shell/window_module.h"

namespace shell {

// Where the window module may be, in order: beside the program (build trees), then in the
// program's private library folder (installed trees). Never the current folder nor
// LD_LIBRARY_PATH, where anyone could plant a module.
std::vector<std::filesystem::path> WindowModuleCandidates(const std::filesystem::path& executable);

// Loads the first candidate that exists and resolves its entry point. The module stays loaded
// for the rest of the process: the window's callbacks may be kept by the application.
common::Result<WindowModuleEntry*> LoadWindowModule(
    std::span<const std::filesystem::path> candidates);

// The same for the running program (/proc/self/exe).
common::Result<WindowModuleEntry*> LoadWindowModule();

}  // namespace shell
