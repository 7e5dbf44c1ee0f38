#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glog/writer.h"

namespace glog {

// Carries whole lines from the threads that log to one writer thread, which hands them on in
// order and in batches: a run of lines for the same output goes out in one WriteBatch call.
// No caller ever waits for the writer (the I/O thread logs too): a line that finds the buffer
// full is dropped and counted, and its output learns the count (Writer::Dropped) right after
// the lines that went before it.
class LinePipeline {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;
  // How long the writer, once woken, lets a burst of lines gather before it writes them: the
  // burst then costs one write and one wake-up, not one of each per line.
  static constexpr std::chrono::milliseconds kGather{2};

  explicit LinePipeline(std::size_t capacity = kDefaultCapacity);
  // Writes what is still pending, then ends the writer thread.
  ~LinePipeline();
  LinePipeline(const LinePipeline&) = delete;
  LinePipeline& operator=(const LinePipeline&) = delete;

  // The pipeline of the process; never destroyed, and flushed at exit.
  static LinePipeline& Process();

  // An output whose lines travel through this pipeline to out.
  WriterPtr Wrap(WriterPtr out);

  // Returns once every line handed over before the call has been written.
  void Flush();

  // out must stay alive until the line is written: the outputs of Wrap flush before they let
  // go of theirs, so that a line costs no reference count shared with the writer thread.
  void Push(Writer& out, std::string_view line);
  bool OnWriterThread() const;
  // Lines dropped since the pipeline began.
  std::uint64_t DroppedLines() const;

 private:
  struct Entry {
    Writer* out;
    std::size_t begin;
    std::size_t size;
  };
  struct Drops {
    Writer* out;
    std::uint64_t count;
  };
  struct Batch {
    std::string bytes;
    std::vector<Entry> entries;
    // Few: one per output that lost lines while this batch filled.
    std::vector<Drops> drops;
  };

  void Run();
  void WriteOut();
  // Wakes the writer and ends its gathering; lock is held before and after.
  void Hurry(std::unique_lock<std::mutex>& lock);
  void Drop(Writer& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // the writer waits here for lines
  std::condition_variable written_;
  Batch pending_;
  // The writer thread's own: the batch it writes and the views of its lines. Members rather than
  // locals so that a forked child, which has no writer thread, still reaches their memory.
  Batch writing_;
  std::vector<std::string_view> lines_;
  std::uint64_t handedOver_ = 0;
  std::uint64_t writtenUpTo_ = 0;
  std::uint64_t dropped_ = 0;
  bool writerIdle_ = false;
  // Set when someone waits for the writer (a flush, a full buffer): it stops gathering.
  bool hurry_ = false;
  bool stopping_ = false;
  // In a child forked from this process the writer thread is gone: lines are written directly.
  bool direct_ = false;
  std::thread thread_;
};

// An output written by the process's writer thread; standard output and error are such outputs.
WriterPtr Batched(WriterPtr out);

// Every line logged before the call is written when it returns.
void Flush();

}  // namespace glog
