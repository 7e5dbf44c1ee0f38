/*
 * Finds an embedded asset for a request path and picks a Content-Type by file extension. FindAsset
 * cuts off the query and fragment, maps an empty path or "/" to the index page, refuses paths not
 * starting with '/' or containing "..", then scans for an exact match. ContentType matches the
 * last segment's extension against a fixed table, ignoring letter case.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

const Asset* FindAsset(std::span<const Asset> assets, std::string_view request_path) {
  // "/app.js?v=2#x" becomes "/app.js"; when neither character is present, npos keeps the whole
  // path.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  // ".." is refused anywhere in the path, including inside a name such as "/a..b.js".
  if (path.front() != '/' || path.find("..") != std::string_view::npos) return nullptr;
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [path](const Asset& asset) { return asset.path == path; });
  // A linear scan, so the answer does not depend on the list being sorted.
  return found == assets.end() ? nullptr : &*found;
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Only the last segment is searched for a dot, so "/v1.2/readme" has no extension and gets
  // application/octet-stream.
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kTypes) {
    // Only the request side is lowered, because every table entry is already lower case, so ".PNG"
    // finds ".png". Lengths must also match, so ".js" never matches ".json".
    if (std::equal(known.begin(), known.end(), extension.begin(), extension.end(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }))
      return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
