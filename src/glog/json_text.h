#pragma once

#include <string>
#include <string_view>

namespace glog {

// Appends text as a JSON string (with quotes). Invalid UTF-8 becomes U+FFFD so that a line
// always stays valid JSON, whatever bytes a peer sent.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace glog
