/*
 * Implements an immutable copy-on-write map of request values and keeps the trace identifier in it
 * under one fixed key. WithValue copies the whole map before inserting, so the Context it was
 * called on, and every earlier copy, keep their old values. Value returns a pointer into the
 * shared map, which stays valid while some Context still holds that map.
 */
#include "glog/trace.h"

#include "common/uuid.h"

namespace glog {
namespace {

const std::string kTraceKey = "glog.trace-id";

}  // namespace

Context Context::WithValue(const std::string& key, std::any value) const {
  auto values = values_ ? std::make_shared<std::map<std::string, std::any>>(*values_)
                        : std::make_shared<std::map<std::string, std::any>>();
  (*values)[key] = std::move(value);
  Context copy;
  copy.values_ = std::move(values);
  return copy;
}

const std::any* Context::Value(const std::string& key) const {
  // A default Context has no map yet, so every lookup misses.
  if (!values_) return nullptr;
  const auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

std::string TraceIDGenerate() {
  return common::NewUUIDv4();
}

std::string TraceIDGet(const Context& ctx) {
  const std::any* value = ctx.Value(kTraceKey);
  if (value == nullptr) return "";
  const auto* text = std::any_cast<std::string>(value);
  // A value of another type stored under the key gives "" just as a missing one does.
  return text ? *text : "";
}

Context WithTraceID(const Context& ctx, std::string trace_id) {
  return ctx.WithValue(kTraceKey, std::move(trace_id));
}

Logger LogWithCtx(const Context& ctx, const Logger& logger) {
  return logger.With("traceID", TraceIDGet(ctx));
}

}  // namespace glog
