#include "glog/line_pipeline.h"

#include <pthread.h>

#include <cstdlib>
#include <utility>

namespace glog {
namespace {

thread_local const LinePipeline* tWriterOf = nullptr;

class PipelineWriter final : public Writer {
 public:
  PipelineWriter(LinePipeline& pipeline, WriterPtr out)
      : pipeline_(pipeline), out_(std::move(out)) {}
  ~PipelineWriter() override { pipeline_.Flush(); }
  PipelineWriter(const PipelineWriter&) = delete;
  PipelineWriter& operator=(const PipelineWriter&) = delete;

  void Write(std::string_view line) override { pipeline_.Push(*out_, line); }

  // An output fed by another output on the writer thread (the capture passes its lines on to
  // standard output) gets the batch whole.
  void WriteBatch(std::string_view all, std::span<const std::string_view> lines) override {
    if (pipeline_.OnWriterThread()) {
      out_->WriteBatch(all, lines);
      return;
    }
    for (const std::string_view line : lines) pipeline_.Push(*out_, line);
  }

  void Dropped(std::uint64_t count) override {
    if (pipeline_.OnWriterThread()) {
      out_->Dropped(count);
      return;
    }
    Writer::Dropped(count);
  }

 private:
  LinePipeline& pipeline_;
  WriterPtr out_;
};

}  // namespace

LinePipeline::LinePipeline(std::size_t capacity) : capacity_(capacity) {
  pending_.bytes.reserve(capacity);
  thread_ = std::thread([this] { Run(); });
}

LinePipeline::~LinePipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

LinePipeline& LinePipeline::Process() {
  static LinePipeline& pipeline = []() -> LinePipeline& {
    auto* created = new LinePipeline;  // outlives every thread that may still log at exit
    std::atexit([] { Process().Flush(); });
    // The writer thread does not survive a fork: the child writes its lines itself, and leaves
    // the parent's pending lines to the parent.
    pthread_atfork([] { Process().mu_.lock(); }, [] { Process().mu_.unlock(); },
                   [] {
                     LinePipeline& self = Process();
                     self.direct_ = true;
                     self.pending_.bytes.clear();
                     self.pending_.entries.clear();
                     self.pending_.drops.clear();
                     self.mu_.unlock();
                   });
    return *created;
  }();
  return pipeline;
}

WriterPtr LinePipeline::Wrap(WriterPtr out) {
  return std::make_shared<PipelineWriter>(*this, std::move(out));
}

bool LinePipeline::OnWriterThread() const {
  return tWriterOf == this;
}

void LinePipeline::Push(Writer& out, std::string_view line) {
  if (OnWriterThread()) {
    out.Write(line);
    return;
  }
  std::unique_lock lock(mu_);
  if (direct_) {
    lock.unlock();
    out.Write(line);
    return;
  }
  if (!pending_.bytes.empty() && pending_.bytes.size() + line.size() > capacity_) {
    Drop(out);
    if (!hurry_) Hurry(lock);
    return;
  }
  pending_.entries.push_back(Entry{&out, pending_.bytes.size(), line.size()});
  pending_.bytes.append(line);
  ++handedOver_;
  // Only the first line after a pause wakes the writer; the others find it busy.
  if (writerIdle_) {
    writerIdle_ = false;
    lock.unlock();
    work_.notify_one();
  }
}

void LinePipeline::Drop(Writer& out) {
  ++dropped_;
  // Counted as handed over, so that a flush waits until the output has heard of it.
  ++handedOver_;
  for (Drops& drops : pending_.drops) {
    if (drops.out == &out) {
      ++drops.count;
      return;
    }
  }
  pending_.drops.push_back(Drops{&out, 1});
}

std::uint64_t LinePipeline::DroppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LinePipeline::Hurry(std::unique_lock<std::mutex>& lock) {
  hurry_ = true;
  writerIdle_ = false;
  lock.unlock();
  work_.notify_one();
  lock.lock();
}

void LinePipeline::Flush() {
  if (OnWriterThread()) return;
  std::unique_lock lock(mu_);
  if (direct_) return;
  const std::uint64_t target = handedOver_;
  if (writtenUpTo_ >= target) return;
  Hurry(lock);
  written_.wait(lock, [&] { return writtenUpTo_ >= target; });
}

void LinePipeline::Run() {
  tWriterOf = this;
  writing_.bytes.reserve(capacity_);
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    work_.wait(lock, [this] { return !pending_.entries.empty() || stopping_; });
    writerIdle_ = false;
    if (pending_.entries.empty()) return;
    work_.wait_for(lock, kGather, [this] { return hurry_ || stopping_; });
    hurry_ = false;
    std::swap(writing_, pending_);
    const std::uint64_t upTo = handedOver_;
    lock.unlock();
    WriteOut();
    writing_.bytes.clear();
    writing_.entries.clear();
    writing_.drops.clear();
    lock.lock();
    writtenUpTo_ = upTo;
    written_.notify_all();
  }
}

void LinePipeline::WriteOut() {
  const std::string_view bytes = writing_.bytes;
  const std::vector<Entry>& entries = writing_.entries;
  for (std::size_t first = 0; first < entries.size();) {
    Writer* const out = entries[first].out;
    lines_.clear();
    std::size_t next = first;
    for (; next < entries.size() && entries[next].out == out; ++next) {
      lines_.push_back(bytes.substr(entries[next].begin, entries[next].size));
    }
    const std::size_t begin = entries[first].begin;
    const std::size_t end = entries[next - 1].begin + entries[next - 1].size;
    try {
      out->WriteBatch(bytes.substr(begin, end - begin), lines_);
    } catch (...) {
      // An output that fails loses its own lines; the writer goes on for the others.
    }
    first = next;
  }
  for (const Drops& drops : writing_.drops) {
    try {
      drops.out->Dropped(drops.count);
    } catch (...) {
      // As above: the others still hear of theirs.
    }
  }
}

WriterPtr Batched(WriterPtr out) {
  return LinePipeline::Process().Wrap(std::move(out));
}

void Flush() {
  LinePipeline::Process().Flush();
}

}  // namespace glog
