#pragma once

#include <span>
#include <string_view>

namespace shell {

// One file of the interface, served from memory.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view etag;  // changes whenever the content does
  std::string_view data;
};

// The built interface (frontend/dist) embedded in the program, sorted by path.
std::span<const Asset> EmbeddedAssets();

// The asset for a request path ("/" and "" mean "/index.html"; query and fragment ignored), or
// nullptr. Paths that try to leave the tree ("..") find nothing.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view request_path);

// The Content-Type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view ContentType(std::string_view path);

}  // namespace shell
