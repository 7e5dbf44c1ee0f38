#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace glog {

// A destination for whole log lines. Write receives one complete line (or, from the text
// logger, one complete prefixed line) per call and must accept calls from many threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
  // Several whole lines that lie back to back: all is their concatenation. By default each
  // line is written on its own; a file takes them in one write.
  virtual void WriteBatch([[maybe_unused]] std::string_view all,
                          std::span<const std::string_view> lines) {
    for (const std::string_view line : lines) Write(line);
  }
  // count lines meant for this output were dropped because the log writer fell behind; they
  // would have come right after the lines written before this call. By default the output
  // gets a line that says so.
  virtual void Dropped(std::uint64_t count);
};

using WriterPtr = std::shared_ptr<Writer>;

// The line that stands for dropped lines, ending in a newline.
std::string DroppedNotice(std::uint64_t count);

// Standard output and error, written by the process's log writer thread (see Batched).
WriterPtr StdoutWriter();
WriterPtr StderrWriter();
WriterPtr DiscardWriter();

}  // namespace glog
