#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/enhanced_log_collector.h"
#include "common/latch.h"
#include "glog/line_pipeline.h"
#include "support/temp_dir.h"

namespace app {
namespace {

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A capture of a real file whose clock and sync the test holds.
class CaptureLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    LogCollectorConfig config;
    config.FileOutput = (dir_ / "capture.log").string();
    config.FileHooks.Now = [this] {
      return CaptureFile::SteadyTime{} + std::chrono::milliseconds(clockMs_.load());
    };
    config.FileHooks.Sync = [this](int) {
      ++syncs_;
      return 0;
    };
    capture_ = EnhancedLogCollector::New(std::make_shared<LogCollector>(), std::move(config));
    ASSERT_TRUE(capture_->Start().has_value());
    out_ = NewLogFileWriter(capture_);
  }

  // The captured lines, without header and footer.
  std::vector<std::string> Captured() const {
    auto lines = FileLines(dir_ / "capture.log");
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("=== "); });
    return lines;
  }

  test_support::TempDir dir_;
  std::atomic<long> clockMs_{0};
  std::atomic<int> syncs_{0};
  std::shared_ptr<EnhancedLogCollector> capture_;
  glog::WriterPtr out_;
};

// Thousands of lines cost no sync until the interval has passed; the lines are in the file all
// the same, and the stop syncs the rest.
TEST_F(CaptureLoadTest, LinesAreWrittenInBatchesAndSyncedOncePerIntervalAndAtStop) {
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) out_->Write("burst line " + std::to_string(i) + "\n");
  glog::Flush();
  EXPECT_EQ(syncs_.load(), 0);
  ASSERT_EQ(Captured().size(), std::size_t{kLines}) << "written, only not synced yet";

  clockMs_ += CaptureFile::kSyncInterval.count();
  out_->Write("after the interval\n");
  glog::Flush();
  EXPECT_EQ(syncs_.load(), 1);
  out_->Write("right after the sync\n");
  glog::Flush();
  EXPECT_EQ(syncs_.load(), 1);

  capture_->Stop();
  EXPECT_EQ(syncs_.load(), 2);
  const auto lines = Captured();
  ASSERT_EQ(lines.size(), std::size_t{kLines} + 2);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(lines[i].ends_with("[INFO] [BACKEND] burst line " + std::to_string(i))) << lines[i];
  }
  EXPECT_TRUE(lines.back().ends_with("right after the sync"));
  EXPECT_TRUE(FileLines(dir_ / "capture.log").back().starts_with("=== Log Collection Stopped: "));
}

// While the log writer is stuck (a disk that stalls), a thread that logs into the capture goes on
// at once; what did not fit is counted, and the capture says how many lines it lost, after the
// lines it kept.
TEST_F(CaptureLoadTest, AStuckWriterHoldsUpNoThreadAndTheCaptureCountsWhatItLost) {
  class Stuck final : public glog::Writer {
   public:
    void Write(std::string_view) override {
      entered.Open();
      release.Wait();
    }
    common::Latch entered;
    common::Latch release;
  };
  auto stuck = std::make_shared<Stuck>();
  const glog::WriterPtr held = glog::Batched(stuck);
  held->Write("holds the log writer\n");
  stuck->entered.Wait();

  // Twice what the pipeline holds.
  constexpr int kLines = 20000;
  const std::string padding(100, '.');
  common::Latch logged;
  std::thread logging([&] {
    for (int i = 0; i < kLines; ++i) out_->Write("kept " + std::to_string(i) + padding + "\n");
    logged.Open();
  });
  const bool returned = logged.WaitFor(std::chrono::seconds(30));
  stuck->release.Open();
  logging.join();
  ASSERT_TRUE(returned) << "the logging thread waited for the log writer";
  glog::Flush();
  capture_->Stop();

  const auto lines = Captured();
  ASSERT_GE(lines.size(), 2u);
  static const std::regex notice(
      R"(\[[^\]]+\] \[WARN\] \[BACKEND\] warning: the log writer fell behind and dropped (\d+) lines)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines.back(), match, notice)) << lines.back();
  const int dropped = std::stoi(match[1]);
  EXPECT_GT(dropped, 0);
  ASSERT_EQ(static_cast<int>(lines.size()) - 1 + dropped, kLines);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].ends_with("[BACKEND] kept " + std::to_string(i) + padding)) << lines[i];
  }
}

}  // namespace
}  // namespace app
