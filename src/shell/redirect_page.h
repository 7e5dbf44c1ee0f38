#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace shell {

// A page that sends the browser on to an address holding the bridge key, in a folder of its
// own that only the user may enter (under $XDG_RUNTIME_DIR, else the temporary folder): the
// browser is started with the page's file address, so the key never shows in a command line,
// which every local user can read. The folder goes with the object.
class RedirectPage {
 public:
  static common::Result<RedirectPage> Write(const std::string& url);

  RedirectPage(RedirectPage&& other) noexcept;
  RedirectPage& operator=(RedirectPage&&) = delete;
  RedirectPage(const RedirectPage&) = delete;
  RedirectPage& operator=(const RedirectPage&) = delete;
  ~RedirectPage();

  std::filesystem::path Path() const { return folder_ / "open.html"; }

 private:
  explicit RedirectPage(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
};

}  // namespace shell
