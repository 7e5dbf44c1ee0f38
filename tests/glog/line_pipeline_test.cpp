#include "glog/line_pipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/latch.h"

namespace glog {
namespace {

// Keeps every batch as it arrived: its concatenation and its lines.
class BatchRecorder : public Writer {
 public:
  struct Batch {
    std::string all;
    std::vector<std::string> lines;
  };

  void Write(std::string_view line) override {
    const std::string_view lines[] = {line};
    WriteBatch(line, lines);
  }
  void WriteBatch(std::string_view all, std::span<const std::string_view> lines) override {
    std::lock_guard guard(mu_);
    batches_.push_back(Batch{std::string(all), {lines.begin(), lines.end()}});
  }
  std::vector<Batch> Batches() const {
    std::lock_guard guard(mu_);
    return batches_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Batch& batch : Batches())
      lines.insert(lines.end(), batch.lines.begin(), batch.lines.end());
    return lines;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

// A buffer far smaller than what is logged keeps the callers waiting for the writer: still every
// line arrives once, whole, in its thread's order, and each batch is exactly its lines.
TEST(LinePipelineTest, BackPressureLosesNothingAndKeepsEachThreadsOrder) {
  auto first = std::make_shared<BatchRecorder>();
  auto second = std::make_shared<BatchRecorder>();
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  {
    LinePipeline pipeline(256);
    const WriterPtr outputs[] = {pipeline.Wrap(first), pipeline.Wrap(second)};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          outputs[i % 2]->Write(std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    pipeline.Flush();
  }

  std::map<int, int> next;  // per thread, the line it wrote next
  for (const auto& out : {first, second}) {
    for (const auto& batch : out->Batches()) {
      std::string joined;
      for (const auto& line : batch.lines) joined += line;
      EXPECT_EQ(batch.all, joined);
    }
  }
  for (const auto& out : {first, second}) {
    std::map<int, int> last;
    for (const std::string& line : out->Lines()) {
      ASSERT_EQ(line.back(), '\n');
      const int t = std::stoi(line);
      const int i = std::stoi(line.substr(line.find(' ')));
      if (last.contains(t)) {
        EXPECT_EQ(i, last[t] + 2) << line;
      }
      last[t] = i;
      ++next[t];
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Lines that pile up while the output is busy go out together, in one call.
TEST(LinePipelineTest, LinesWaitingForABusyOutputGoOutAsOneBatch) {
  class SlowStart final : public BatchRecorder {
   public:
    void WriteBatch(std::string_view all, std::span<const std::string_view> lines) override {
      entered.Open();
      release.Wait();
      BatchRecorder::WriteBatch(all, lines);
    }
    common::Latch entered;
    common::Latch release;
  };
  auto out = std::make_shared<SlowStart>();
  LinePipeline pipeline;
  const WriterPtr wrapped = pipeline.Wrap(out);
  wrapped->Write("first\n");
  out->entered.Wait();
  for (int i = 0; i < 100; ++i) wrapped->Write("later " + std::to_string(i) + "\n");
  out->release.Open();
  pipeline.Flush();

  const auto batches = out->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].all, "first\n");
  ASSERT_EQ(batches[1].lines.size(), 100u);
  EXPECT_TRUE(batches[1].all.starts_with("later 0\nlater 1\n"));
  EXPECT_TRUE(batches[1].all.ends_with("later 99\n"));
}

// An output that passes its lines on to another output of the same pipeline (the capture does,
// to standard output) is not held up by its own buffer, however small.
TEST(LinePipelineTest, AnOutputFeedingAnotherOfTheSamePipelineDoesNotStall) {
  class PassOn final : public Writer {
   public:
    explicit PassOn(WriterPtr next) : next_(std::move(next)) {}
    void Write(std::string_view line) override { next_->Write(line); }

   private:
    WriterPtr next_;
  };
  auto end = std::make_shared<BatchRecorder>();
  LinePipeline pipeline(64);
  const WriterPtr front = pipeline.Wrap(std::make_shared<PassOn>(pipeline.Wrap(end)));
  for (int i = 0; i < 500; ++i) front->Write("passed on " + std::to_string(i) + "\n");
  pipeline.Flush();
  const auto lines = end->Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), "passed on 499\n");
}

}  // namespace
}  // namespace glog
