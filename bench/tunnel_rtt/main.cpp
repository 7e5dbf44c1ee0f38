// tunnel_rtt: round trips and paced throughput of one KNXnet/IP tunnel, printed as JSON.
//
//   tunnel_rtt rtt  --target HOST:PORT [--count N] [--warmup N]
//   tunnel_rtt rate --target HOST:PORT --rate FRAMES_PER_S [--frames N]
//   tunnel_rtt search --from ADDRESS --expect N [--prefix TEXT] [--timeout-ms N]

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "tunnel_rtt/search_probe.h"
#include "tunnel_rtt/summary.h"
#include "tunnel_rtt/tunnel_client.h"

namespace {

using bench::TunnelClient;
using Clock = TunnelClient::Clock;
using namespace std::chrono_literals;

// Options after the mode, with their defaults; Count and Warmup serve rtt, Rate and Frames serve
// rate, From, Prefix, Expect and TimeoutMs serve search, and Parse accepts each in any mode.
struct Args {
  std::string_view Mode;
  bench::Target Target;
  long Count = 2000;
  long Warmup = 20;
  long Rate = 0;
  long Frames = 0;
  std::string From;
  std::string Prefix = "QX ";
  long Expect = 0;
  long TimeoutMs = 2000;
};

// Accepts only a whole non-negative decimal: empty text, "12x", "-3" and values beyond long all
// fail.
common::Result<long> Number(std::string_view name, std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return common::Fail(common::Errorf("{}: {:?} is not a count", name, text));
  }
  return value;
}

common::Result<Args> Parse(int argc, char** argv) {
  if (argc < 2)
    return common::Fail(common::Error("usage: tunnel_rtt rtt|rate --target HOST:PORT ..."));
  Args args;
  args.Mode = argv[1];
  if (args.Mode != "rtt" && args.Mode != "rate" && args.Mode != "search") {
    return common::Fail(common::Errorf("unknown mode {:?}", args.Mode));
  }
  bool have_target = false;
  // Options come as name and value pairs from argv[2] on; a repeated name keeps its last value,
  // and a name without a value fails.
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return common::Fail(common::Errorf("{} needs a value", name));
    const std::string_view value = argv[i + 1];
    if (name == "--target") {
      auto target = bench::ParseTarget(value);
      if (!target) return common::Fail(target.error());
      args.Target = *target;
      have_target = true;
      continue;
    }
    if (name == "--from" || name == "--prefix") {
      (name == "--from" ? args.From : args.Prefix) = value;
      continue;
    }
    // Every other name is read as a count before it is looked up, so "--bogus x" is reported as
    // not a count and "--bogus 5" as unknown.
    auto number = Number(name, value);
    if (!number) return common::Fail(number.error());
    if (name == "--count") {
      args.Count = *number;
    } else if (name == "--warmup") {
      args.Warmup = *number;
    } else if (name == "--rate") {
      args.Rate = *number;
    } else if (name == "--frames") {
      args.Frames = *number;
    } else if (name == "--expect") {
      args.Expect = *number;
    } else if (name == "--timeout-ms") {
      args.TimeoutMs = *number;
    } else {
      return common::Fail(common::Errorf("unknown argument {:?}", name));
    }
  }
  if (args.Mode == "search") {
    if (args.From.empty() || args.Expect <= 0) {
      return common::Fail(common::Error("search needs --from ADDRESS and --expect N"));
    }
    return args;
  }
  if (!have_target) return common::Fail(common::Error("--target HOST:PORT is required"));
  if (args.Mode == "rate" && args.Rate <= 0)
    return common::Fail(common::Error("--rate is required"));
  // Without --frames a rate run sends one second's worth, e.g. --rate 300 sends 300 frames; an
  // explicit --frames 0 falls back to this too.
  if (args.Frames == 0) args.Frames = args.Rate;
  return args;
}

// One request and its acknowledgement, repeated once after a second as a tool would. The
// time is that of the first attempt's answer; nullopt when both attempts go unanswered.
common::Result<std::optional<double>> RoundTrip(TunnelClient& client, std::uint8_t seq,
                                                int& repeats) {
  // Each attempt sends the request and pumps replies for up to one second, stopping as soon as a
  // matching ack arrives.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto sent_at = Clock::now();
    if (auto sent = client.SendGroupWrite(seq); !sent) return common::Fail(sent.error());
    std::optional<Clock::time_point> acked;
    auto pumped = client.Pump(
        sent_at + 1s,
        [&](std::uint8_t s, std::uint8_t status, Clock::time_point at) {
          // Only an ack carrying this sequence and status 0 counts; refused acks and acks for
          // other sequences pass by.
          if (s == seq && status == 0) acked = at;
        },
        [&] { return acked.has_value(); });
    if (!pumped) return common::Fail(pumped.error());
    if (acked) {
      // An answer only after the repeat gives an empty optional: the caller takes no sample, while
      // repeats already holds the unanswered first attempt.
      if (attempt > 0) return std::optional<double>();
      return std::optional<double>(
          std::chrono::duration<double, std::micro>(*acked - sent_at).count());
    }
    ++repeats;
  }
  // Two unanswered attempts end the whole measurement with an error.
  return common::Fail(common::Errorf("no TUNNELLING_ACK for sequence {}", seq));
}

common::Result<nlohmann::json> MeasureRoundTrips(TunnelClient& client, const Args& args) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(args.Count));
  int repeats = 0;
  // The sequence is eight bits and wraps, so round trip 256 reuses 0.
  std::uint8_t seq = 0;
  auto last_state_check = Clock::now();
  // The measured round trips timed as a whole: a stall shows here however few it hits.
  Clock::time_point measured_from = last_state_check;
  for (long i = 0; i < args.Warmup + args.Count; ++i, ++seq) {
    // With --warmup 0 this resets the clock on the first iteration; elapsed covers the measured
    // round trips with their repeats and state checks included.
    if (i == args.Warmup) measured_from = Clock::now();
    // The server drops tunnels that stay silent for two minutes.
    if (Clock::now() - last_state_check > 50s) {
      // Checking every 50 s keeps the tunnel well inside that limit; a failed check ends the run.
      if (auto ok = client.CheckState(2s); !ok) return common::Fail(ok.error());
      last_state_check = Clock::now();
    }
    auto rtt = RoundTrip(client, seq, repeats);
    if (!rtt) return common::Fail(rtt.error());
    // Warm-up answers and answers to repeats are dropped, so count can come out below --count.
    if (i >= args.Warmup && *rtt) samples.push_back(**rtt);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const auto s = bench::Summarize(samples);
  return nlohmann::json{{"count", samples.size()}, {"repeats", repeats}, {"median_us", s.Median},
                        {"p90_us", s.P90},         {"p99_us", s.P99},    {"max_us", s.Max},
                        {"elapsed_s", elapsed}};
}

common::Result<nlohmann::json> MeasureRate(TunnelClient& client, const Args& args) {
  // Integer nanoseconds between sends, e.g. --rate 300 gives 3,333,333 ns.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / args.Rate);
  long acked = 0, refused = 0, out_of_order = 0;
  int expected = 0;
  const auto count = [&](std::uint8_t seq, std::uint8_t status, Clock::time_point) {
    if (status != 0) {
      ++refused;
      return;
    }
    // An ack is out of order when its sequence is not one after the last accepted ack, modulo 256;
    // the count then resynchronises, so acks 0, 2, 3 add one.
    if (seq != expected) ++out_of_order;
    expected = (seq + 1) & 0xff;
    ++acked;
  };
  // Frame i is due at start + i * period; pumping until each due time counts acks that arrive
  // between sends, and the 5 ms lead puts the first frame just after this moment.
  const auto start = Clock::now() + 5ms;
  for (long i = 0; i < args.Frames; ++i) {
    if (auto ok = client.Pump(start + i * period, count); !ok) return common::Fail(ok.error());
    if (auto sent = client.SendGroupWrite(static_cast<std::uint8_t>(i)); !sent) {
      return common::Fail(sent.error());
    }
  }
  const auto sent_until = Clock::now();
  // After the last send, replies are pumped for up to one second or until every frame has been
  // answered, acked or refused.
  if (auto ok = client.Pump(sent_until + 1s, count, [&] { return acked + refused >= args.Frames; });
      !ok) {
    return common::Fail(ok.error());
  }
  const double seconds = std::chrono::duration<double>(sent_until - start).count();
  // lost is every frame not acked, refused ones included; send_rate divides frames by the time
  // from the first due slot to the last send.
  return nlohmann::json{{"rate", args.Rate},
                        {"sent", args.Frames},
                        {"acked", acked},
                        {"refused", refused},
                        {"out_of_order_acks", out_of_order},
                        {"lost", args.Frames - acked},
                        {"send_rate", seconds > 0 ? static_cast<double>(args.Frames) / seconds : 0},
                        {"server_requests", client.ServerRequests()}};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) {
    fmt::print(stderr, "tunnel_rtt: {}\n", args.error().Message());
    return 2;
  }
  if (args->Mode == "search") {
    auto found = bench::Search(args->From, args->Prefix, args->Expect,
                               std::chrono::milliseconds(args->TimeoutMs));
    if (!found) {
      fmt::print(stderr, "tunnel_rtt: {}\n", found.error().Message());
      return 1;
    }
    fmt::print("{}\n", nlohmann::json{{"responses", found->Responses},
                                      {"matching", found->Matching},
                                      {"first_ms", found->FirstMs},
                                      {"last_ms", found->LastMs}}
                           .dump());
    return 0;
  }
  // Connection failures exit 1 like measurement failures; only argument errors exit 2.
  auto client = TunnelClient::Connect(args->Target, 3s);
  if (!client) {
    fmt::print(stderr, "tunnel_rtt: connect {}:{}: {}\n", args->Target.Host, args->Target.Port,
               client.error().Message());
    return 1;
  }
  auto result =
      args->Mode == "rtt" ? MeasureRoundTrips(**client, *args) : MeasureRate(**client, *args);
  // Leave the server's tunnel slot free for the next run even after a failure.
  const auto disconnected = (*client)->Disconnect(2s);
  // A failed disconnect does not change the exit code; it shows only as "disconnected": false in
  // the printed result.
  if (!result) {
    fmt::print(stderr, "tunnel_rtt: {}\n", result.error().Message());
    return 1;
  }
  (*result)["disconnected"] = disconnected.has_value();
  fmt::print("{}\n", result->dump());
  return 0;
}
