/*
 * Checks the JSON line logger end to end. It covers member order, dropping of trace-level entries,
 * escaping of hostile and invalid-UTF-8 text, and the string encoder at every byte offset. It
 * checks that panic, fatal and exit write their line before the process ends, under both
 * death-test styles. It also covers the Tracker singleton redirecting existing and later loggers
 * (including under concurrent swaps), trace IDs carried in a Context, and the stdlog printer's
 * timestamp and short-file prefix. CaptureWriter keeps one entry per Write, so entries count
 * lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "glog/json_text.h"
#include "glog/line_pipeline.h"
#include "glog/std_logger.h"
#include "glog/trace.h"
#include "glog/tracker.h"

namespace glog {
namespace {

// Collects whatever is written, one Write call per entry.
class CaptureWriter : public Writer {
 public:
  // Locked because several tests write from many threads; one element per call.
  void Write(std::string_view data) override {
    std::lock_guard guard(mu_);
    writes_.emplace_back(data);
  }
  // Returns a copy taken under the lock, so a caller can iterate while writers keep appending.
  std::vector<std::string> Writes() const {
    std::lock_guard guard(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// The time varies, so tests match it by shape: date, seconds, then Z or a numeric offset.
const std::regex kTimeMember(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");

// Members come in this order: level, logger, fields in call order, time, and message last. Msgf
// formats with braces. Send finishes an entry with no message, and the message member is then left
// out.
TEST(LoggerTest, LineHasMembersInFixedOrder) {
  auto out = std::make_shared<CaptureWriter>();
  const Logger log("lifecyclemanager", out);
  log.Debug().Str("client_id", "wss-1").Int("attempt", 3).Bool("ok", true).Msgf("Starting {}", 7);
  log.Info().Err(common::Error("boom")).Send();

  const auto writes = out->Writes();
  ASSERT_EQ(writes.size(), 2u);
  const std::string& line = writes[0];
  EXPECT_TRUE(line.starts_with(
      R"({"level":"debug","logger":"lifecyclemanager","client_id":"wss-1","attempt":3,"ok":true,"time":")"))
      << line;
  EXPECT_TRUE(line.ends_with("\",\"message\":\"Starting 7\"}\n")) << line;
  EXPECT_TRUE(std::regex_search(line, kTimeMember)) << line;
  // An empty message is left out.
  EXPECT_TRUE(writes[1].starts_with(
      R"({"level":"info","logger":"lifecyclemanager","error":"boom","time":)"));
  EXPECT_EQ(writes[1].find("message"), std::string::npos);
}

// The Trace entry is not written, which is why there is exactly one line. The hostile key and
// value stay on one line and parse as JSON. Each invalid byte becomes U+FFFD, while the valid
// two-byte sequence is kept.
TEST(LoggerTest, TraceIsDroppedAndHostileTextStaysValidJSON) {
  auto out = std::make_shared<CaptureWriter>();
  const Logger log("udpserver", out);
  log.Trace().Msg("never");
  const std::string hostile =
      std::string("quote\" back\\ nl\n ctl\x01 bad\xff\xfe utf8 ") + "\xc3\xa4";
  log.Warn().Str(hostile, hostile).Msg(hostile);
  const auto writes = out->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), '\n'), 1);
  const auto parsed = nlohmann::json::parse(writes[0]);
  EXPECT_EQ(parsed["level"], "warn");
  EXPECT_EQ(parsed["message"],
            "quote\" back\\ nl\n ctl\x01 bad\xef\xbf\xbd\xef\xbf\xbd utf8 \xc3\xa4");
}

// Text is scanned eight bytes at a time: a character that needs care is found wherever it
// falls in or across those words.
TEST(JSONStringTest, EveryCharacterNeedingCareIsFoundAtEveryOffset) {
  // Quote, backslash, newline, control bytes, DEL and multi-byte sequences are each inserted at
  // offsets 0 to 20 of 24 letters. This puts every special at each position within and across
  // eight-byte words. Each result must round-trip through a JSON parser.
  for (const std::string special :
       {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa4", "\xe2\x82\xac"}) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text(24, 'a');
      text.insert(at, special);
      std::string encoded;
      AppendJSONString(encoded, text);
      EXPECT_EQ(nlohmann::json::parse(encoded), text) << "offset " << at << ": " << encoded;
    }
  }
  for (std::size_t at = 0; at <= 20; ++at) {
    std::string invalid(24, 'a');
    invalid[at] = '\xff';
    std::string encoded;
    AppendJSONString(encoded, invalid);
    EXPECT_EQ(encoded, "\"" + std::string(at, 'a') + "\\ufffd" + std::string(23 - at, 'a') + "\"");
  }
}

// The line is written before the process ends: by the writer thread, or in a forked child,
// which has no writer thread, by the child itself.
class LoggerDeathTest : public testing::TestWithParam<const char*> {
 protected:
  // Sets the death-test style for each parameter. TearDown puts back "fast" for the tests that
  // follow.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, GetParam()); }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// std::exit(0) right after an info line must still leave that line on stderr. A panic must die,
// and a fatal must exit with code 1, each after writing its full line.
TEST_P(LoggerDeathTest, PanicFatalAndExitWriteTheirLinesFirst) {
  const Logger log("udpserver", StderrWriter());
  EXPECT_EXIT(
      {
        log.Info().Msg("last words");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "last words");
  EXPECT_DEATH(
      log.Panic().Str("k", "v").Msg("cannot go on"),
      R"re(\{"level":"panic","logger":"udpserver","k":"v","time":"[^"]+","message":"cannot go on"\})re");
  EXPECT_EXIT(
      log.Fatal().Msg("fatal end"), testing::ExitedWithCode(1),
      R"re(\{"level":"fatal","logger":"udpserver","time":"[^"]+","message":"fatal end"\})re");
}

INSTANTIATE_TEST_SUITE_P(Styles, LoggerDeathTest, testing::Values("fast", "threadsafe"));

// Both UpdateOutput calls come before any line is written, so all three loggers write to the
// second output only, including one derived via LogWithCtx. The derived logger adds an empty
// traceID. The saved output is restored so the shared singleton is unchanged for other tests.
TEST(TrackerTest, UpdateOutputRedirectsExistingAndLaterLoggers) {
  Tracker& tracker = Tracker::Instance();
  const WriterPtr saved = tracker.GetBuilderOutput();
  auto first = std::make_shared<CaptureWriter>();
  tracker.UpdateOutput(first);
  const Logger before = tracker.NewLogger("tracker-test-before");
  const Logger derived = LogWithCtx(Context{}, before);

  auto second = std::make_shared<CaptureWriter>();
  tracker.UpdateOutput(second);
  const Logger after = tracker.NewLogger("tracker-test-after");
  before.Info().Msg("a");
  derived.Info().Msg("b");
  after.Info().Msg("c");
  EXPECT_EQ(tracker.GetBuilderOutput(), second);
  tracker.UpdateOutput(saved);

  EXPECT_TRUE(first->Writes().empty());
  const auto writes = second->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[1].find(R"("logger":"tracker-test-before","traceID":"","time")"),
            std::string::npos)
      << writes[1];
  EXPECT_NE(writes[2].find(R"("logger":"tracker-test-after")"), std::string::npos);
}

// Four threads log while the output keeps changing. A parse throws on a cut line. The 8000
// distinct (t, i) pairs must equal the total number of writes, so no line is lost or duplicated.
// More than one output used proves a swap happened mid-run.
TEST(TrackerTest, OutputSwapUnderLoadNeitherCutsNorLosesLines) {
  Tracker& tracker = Tracker::Instance();
  const WriterPtr saved = tracker.GetBuilderOutput();
  std::vector<std::shared_ptr<CaptureWriter>> outputs;
  for (int i = 0; i < 20; ++i) outputs.push_back(std::make_shared<CaptureWriter>());
  tracker.UpdateOutput(outputs[0]);
  const Logger log = tracker.NewLogger("swap-test");

  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::atomic<int> running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info().Int("t", t).Int("i", i).Msg("line");
      // Decremented only after a thread's last line, so the swap loop runs until every thread is
      // done.
      --running;
    });
  }
  // The outputs change for as long as lines are written.
  for (std::size_t i = 1; running > 0; ++i) {
    tracker.UpdateOutput(outputs[i % outputs.size()]);
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  tracker.UpdateOutput(saved);

  std::set<std::pair<int, int>> seen;
  std::size_t total = 0;
  int used = 0;
  for (const auto& out : outputs) {
    used += out->Writes().empty() ? 0 : 1;
    total += out->Writes().size();
    for (const std::string& line : out->Writes()) {
      const auto parsed = nlohmann::json::parse(line);  // throws on a cut line
      seen.emplace(parsed["t"].get<int>(), parsed["i"].get<int>());
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(total, seen.size());  // none twice
  EXPECT_GT(used, 1);
}

// Generated IDs are 36 characters long and differ between calls. A context without one gives "",
// even if it holds another key. LogWithCtx places traceID right after logger, before the fields.
TEST(TraceTest, IdsAndContext) {
  const std::string a = TraceIDGenerate();
  const std::string b = TraceIDGenerate();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(TraceIDGet(Context{}), "");
  EXPECT_EQ(TraceIDGet(WithTraceID(Context{}, a)), a);
  EXPECT_EQ(TraceIDGet(Context{}.WithValue("other", 5)), "");

  auto out = std::make_shared<CaptureWriter>();
  LogWithCtx(WithTraceID(Context{}, a), Logger("wssclient", out)).Info().Str("k", "v").Msg("m");
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_TRUE(out->Writes()[0].starts_with(R"({"level":"info","logger":"wssclient","traceID":")" +
                                           a + R"(","k":"v","time":")"))
      << out->Writes()[0];
}

// By default a line goes to stderr with a "YYYY/MM/DD HH:MM:SS " prefix and a newline added. Flush
// runs before the capture is read, so a line still waiting is out by then.
TEST(StdLoggerTest, WritesToStandardErrorByDefault) {
  testing::internal::CaptureStderr();
  stdlog::Print("to stderr");
  Flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stderr\n)")))
      << err;
}

// SetOutputs sends each line to every writer given. SetShortFile inserts the source file's base
// name and line number. A message that already ends in a newline gets no second one. Both settings
// are global, hence restored at the end.
TEST(StdLoggerTest, PrefixAndShortFile) {
  auto out = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  stdlog::SetOutputs({out, second});
  stdlog::Printf("hello {}", "world");
  stdlog::SetShortFile(true);
  stdlog::Print("with file\n");
  stdlog::SetShortFile(false);
  stdlog::SetOutputs({StderrWriter()});

  const auto writes = out->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(writes[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)")))
      << writes[0];
  EXPECT_TRUE(std::regex_match(
      writes[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: with file\n)")))
      << writes[1];
  EXPECT_EQ(second->Writes(), writes);
}

}  // namespace
}  // namespace glog
