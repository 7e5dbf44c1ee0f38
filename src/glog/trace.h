#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include "glog/logger.h"

namespace glog {

// An immutable bag of request-scoped values, passed down to the code that logs.
class Context {
 public:
  Context WithValue(const std::string& key, std::any value) const;
  const std::any* Value(const std::string& key) const;

 private:
  std::shared_ptr<const std::map<std::string, std::any>> values_;
};

// A new random version-4 UUID text.
std::string TraceIDGenerate();
// The trace identifier in ctx, or "" when it holds none or holds something that is not a text.
std::string TraceIDGet(const Context& ctx);
Context WithTraceID(const Context& ctx, std::string trace_id);
// A copy of logger carrying "traceID" = TraceIDGet(ctx).
Logger LogWithCtx(const Context& ctx, const Logger& logger);

}  // namespace glog
