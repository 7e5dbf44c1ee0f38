#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"

namespace common {

// The "[a b c]" text of bytes (as FormatList gives it), written straight into a formatted line
// without a string of its own: for the lines of every datagram.
struct ByteListText {
  ByteView Bytes;
};

}  // namespace common

template <>
struct fmt::formatter<common::ByteListText> : fmt::formatter<std::string_view> {
  auto format(const common::ByteListText& list, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "[{}]", fmt::join(list.Bytes, " "));
  }
};
