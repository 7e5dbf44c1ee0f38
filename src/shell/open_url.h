#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/method_registry.h"

namespace shell {

inline constexpr std::string_view kBrowserOpenURLMethod = "runtime.BrowserOpenURL";

// Only absolute http and https addresses without control characters or spaces may reach the
// system browser; anything else (file:, javascript:, a bare path) is refused.
common::Status CheckBrowserURL(std::string_view url);

// Starts opener (a program found on PATH, normally "xdg-open") with url as its only argument,
// without a shell, and does not wait for it.
common::Status OpenInBrowser(std::string_view url, const std::string& opener = "xdg-open");

// Starts opener with the file:// address of page, a file this program wrote, likewise.
common::Status OpenLocalPage(const std::filesystem::path& page,
                             const std::string& opener = "xdg-open");

// Registers kBrowserOpenURLMethod: args [url], result null.
void RegisterBrowserOpenURL(MethodRegistry& registry, std::string opener = "xdg-open");

}  // namespace shell
