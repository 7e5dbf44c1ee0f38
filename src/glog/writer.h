#pragma once

#include <memory>
#include <string_view>

namespace glog {

// A destination for whole log lines. Write receives one complete line (or, from the text
// logger, one complete prefixed line) per call and must accept calls from many threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

using WriterPtr = std::shared_ptr<Writer>;

WriterPtr StdoutWriter();
WriterPtr StderrWriter();
WriterPtr DiscardWriter();

}  // namespace glog
