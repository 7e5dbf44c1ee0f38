#include "glog/line_pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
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

// The count a dropped-lines notice reports, or 0 for any other line.
std::uint64_t DroppedIn(const std::string& line) {
  static const std::regex notice(
      R"(warning: the log writer fell behind and dropped (\d+) lines\n)");
  std::smatch match;
  return std::regex_match(line, match, notice) ? std::stoull(match[1]) : 0;
}

// A buffer far smaller than what is logged drops lines instead of holding the callers up: every
// line either arrives once, whole, in its thread's order, or is counted in a notice to its own
// output; each batch is exactly its lines.
TEST(LinePipelineTest, AFullBufferDropsAndCountsAndKeepsEachThreadsOrder) {
  auto first = std::make_shared<BatchRecorder>();
  auto second = std::make_shared<BatchRecorder>();
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::uint64_t droppedByPipeline = 0;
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
    droppedByPipeline = pipeline.DroppedLines();
  }

  for (const auto& out : {first, second}) {
    for (const auto& batch : out->Batches()) {
      std::string joined;
      for (const auto& line : batch.lines) joined += line;
      EXPECT_EQ(batch.all, joined);
    }
  }
  std::uint64_t arrived = 0;
  std::uint64_t dropped = 0;
  for (const auto& out : {first, second}) {
    std::map<int, int> last;
    for (const std::string& line : out->Lines()) {
      ASSERT_EQ(line.back(), '\n');
      if (const std::uint64_t count = DroppedIn(line); count > 0) {
        dropped += count;
        continue;
      }
      const int t = std::stoi(line);
      const int i = std::stoi(line.substr(line.find(' ')));
      if (last.contains(t)) {
        EXPECT_GT(i, last[t]) << line;
        EXPECT_EQ((i - last[t]) % 2, 0) << line << ": a line of the other output";
      }
      last[t] = i;
      ++arrived;
    }
  }
  EXPECT_EQ(dropped, droppedByPipeline);
  EXPECT_EQ(arrived + dropped, std::uint64_t{kThreads} * kLines);
}

// An output that blocks (a disk that stalls) holds up no caller: the lines that do not fit are
// dropped at once, the ones that fit arrive in order, and the output is told how many it lost
// after them. A flush waits until it has been told.
TEST(LinePipelineTest, ACallerNeverWaitsForABlockedOutput) {
  class Blocked final : public BatchRecorder {
   public:
    void WriteBatch(std::string_view all, std::span<const std::string_view> lines) override {
      entered.Open();
      release.Wait();
      BatchRecorder::WriteBatch(all, lines);
    }
    common::Latch entered;
    common::Latch release;
  };
  auto blocked = std::make_shared<Blocked>();
  auto out = std::make_shared<BatchRecorder>();
  constexpr int kLines = 1000;
  LinePipeline pipeline(1024);
  const WriterPtr held = pipeline.Wrap(blocked);
  const WriterPtr wrapped = pipeline.Wrap(out);
  held->Write("holds the writer\n");
  blocked->entered.Wait();

  common::Latch logged;
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) wrapped->Write(fmt::format("line {:04}\n", i));
    logged.Open();
  });
  const bool returned = logged.WaitFor(std::chrono::seconds(30));
  blocked->release.Open();
  caller.join();
  ASSERT_TRUE(returned) << "the caller waited for the blocked output";
  pipeline.Flush();

  const auto lines = out->Lines();
  ASSERT_GE(lines.size(), 2u);
  const std::uint64_t dropped = DroppedIn(lines.back());
  EXPECT_GT(dropped, 0u) << lines.back();
  EXPECT_EQ(pipeline.DroppedLines(), dropped);
  ASSERT_EQ(lines.size() - 1 + dropped, std::uint64_t{kLines});
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], fmt::format("line {:04}\n", i));
  }
  // Room again once the writer caught up.
  wrapped->Write("after\n");
  pipeline.Flush();
  EXPECT_EQ(out->Lines().back(), "after\n");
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
  // One line at a time, so that the buffer has room for each and none is dropped.
  for (int i = 0; i < 500; ++i) {
    front->Write("passed on " + std::to_string(i) + "\n");
    pipeline.Flush();
  }
  const auto lines = end->Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), "passed on 499\n");
}

}  // namespace
}  // namespace glog
