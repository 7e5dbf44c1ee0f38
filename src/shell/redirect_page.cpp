/*
 * Writes a one-file HTML redirect to a given address into a fresh private folder, and removes that
 * folder when the owning object is destroyed. Write chooses the runtime folder or the temporary
 * folder, creates the subfolder with mkdtemp, escapes the address into the page and writes it
 * owner-only. A move leaves the source with an empty path, so only one object ever deletes the
 * folder.
 */
#include "shell/redirect_page.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shell/bridge_key.h"

namespace shell {
namespace {

// Single quotes pass through unchanged: both places the text lands are double-quoted attribute
// values.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

common::Result<RedirectPage> RedirectPage::Write(const std::string& url) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or empty XDG_RUNTIME_DIR falls back to the system temporary folder.
  const std::filesystem::path base = runtime != nullptr && *runtime != '\0'
                                         ? std::filesystem::path(runtime)
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "tovra-remote-access-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return common::Fail(common::Errorf("create {}: {}", pattern, std::strerror(errno)));
  }
  RedirectPage page{std::filesystem::path(pattern)};
  const std::string target = EscapeHTML(url);
  const std::string html = fmt::format(
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Tovra Zudori Didaze</title>\n<a href=\"{0}\">Open the interface</a>\n",
      target);
  if (auto written = WriteOwnerOnlyFile(page.Path().string(), html); !written) {
    // On this failure, page goes out of scope and its destructor removes the folder that was just
    // created.
    return common::Fail(written.error());
  }
  return page;
}

RedirectPage::RedirectPage(RedirectPage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

RedirectPage::~RedirectPage() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace shell
