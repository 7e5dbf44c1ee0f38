/*
 * Loads the window module with dlopen from fixed folders derived from the program's own path, then
 * resolves its entry point. Candidates are tried in order. A missing file moves on to the next
 * one, but a file that exists and fails to load, or lacks the entry, ends the search with an
 * error. A module whose entry resolved is never closed.
 */
#include "shell/window_loader.h"

#include <dlfcn.h>
#include <fmt/ranges.h>

#include <system_error>

#ifndef TOVRA_WINDOW_MODULE_DIR
#error "TOVRA_WINDOW_MODULE_DIR: the module's folder relative to the program's"
#endif

namespace shell {
namespace {

std::string LastDlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::vector<std::filesystem::path> WindowModuleCandidates(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  // The second path is normalized, so a program at /a/bin/p with a module folder of ../lib gives
  // /a/lib/libtovra-window.so.
  return {folder / kWindowModuleFile,
          (folder / TOVRA_WINDOW_MODULE_DIR / kWindowModuleFile).lexically_normal()};
}

common::Result<WindowModuleEntry*> LoadWindowModule(
    std::span<const std::filesystem::path> candidates) {
  std::vector<std::string> looked;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) {
      looked.push_back(candidate.string());
      continue;
    }
    // RTLD_NOW resolves every symbol at load time, so a module with unmet dependencies fails here
    // rather than in the middle of a run.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      return common::Fail(common::Errorf("cannot load the window module {}: {}", candidate.string(),
                                         LastDlError()));
    }
    ::dlerror();
    void* entry = ::dlsym(module, kWindowModuleEntry);
    if (entry == nullptr) {
      common::Error failure = common::Errorf("the window module {} has no entry point: {}",
                                             candidate.string(), LastDlError());
      ::dlclose(module);
      return common::Fail(std::move(failure));
    }
    return reinterpret_cast<WindowModuleEntry*>(entry);
  }
  return common::Fail(common::Errorf("the window module {} was not found (looked for {})",
                                     kWindowModuleFile, fmt::join(looked, ", ")));
}

common::Result<WindowModuleEntry*> LoadWindowModule() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return common::Fail(common::Errorf(
        "cannot find the program's own path for the window module: {}", ec.message()));
  }
  return LoadWindowModule(WindowModuleCandidates(executable));
}

}  // namespace shell
