/*
 * Turns the program's arguments into Options. ParseCommandLine walks the arguments, handles the
 * switches that take no value itself and hands every other flag's value to its setter in
 * ValueFlags, which checks the value and stores it. The endpoint setters rely on ParseIPv4Endpoint
 * and ParseLoopbackEndpoint, and both refuse a port above 65535. Checks that need the whole
 * command line run after the loop: a required --listen, --cert together with --cert-key, and --tls
 * without --cert. They are skipped when help was asked for.
 */
#include "switchboard_sim/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

namespace switchboard_sim {
namespace {

// The whole text must parse: "10" gives 10, while "", "10s", " 10" and "+10" fail. A value outside
// T's range also fails, because from_chars reports an error for it.
template <typename T>
common::Result<T> ParseNumber(std::string_view name, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return common::Fail(common::Errorf("{}: {:?} is not a number", name, text));
  }
  return value;
}

// from_chars accepts "inf" and "nan" for doubles, so they are refused here; "1e3" and "0.5" pass.
common::Result<double> ParseSeconds(std::string_view name, std::string_view text) {
  auto value = ParseNumber<double>(name, text);
  if (value && !std::isfinite(*value)) {
    return common::Fail(common::Errorf("{}: {:?} is not a finite number", name, text));
  }
  return value;
}

common::Status NotEmpty(std::string_view name, std::string_view text) {
  if (text.empty()) return common::Fail(common::Errorf("{} needs a non-empty value", name));
  return common::Ok();
}

// Letters, digits, dots and hyphens: a name that goes into a URL as it is.
bool IsHostName(std::string_view text) {
  // Empty text is refused. The cast to unsigned char keeps bytes above 127 from reaching isalnum
  // as negative values.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

// Parsed as unsigned, so "-1" fails in from_chars and "70000" fails the range check. 0 is allowed
// here and refused only by --knx.
common::Result<std::uint16_t> ParsePort(std::string_view endpoint, std::string_view text) {
  const auto port = ParseNumber<unsigned>("port", text);
  if (!port || *port > 65535) {
    return common::Fail(common::Errorf("{:?}: the port must be 0-65535", endpoint));
  }
  return static_cast<std::uint16_t>(*port);
}

// Enough for any load test; the serial numbers of the copies stay distinct far beyond it.
constexpr int kMaxInterfacesPerSession = 10000;

using Setter = std::function<common::Status(Options&, std::string_view)>;

// Every flag that takes a value, and what it does with it.
const std::map<std::string_view, Setter>& ValueFlags() {
  // Built once on first use and shared by every lookup. The string setters store the value before
  // the empty check, but a failure ends the whole parse, so that value is never returned.
  static const std::map<std::string_view, Setter> flags = {
      {"--listen",
       [](Options& o, std::string_view v) -> common::Status {
         auto endpoint = ParseLoopbackEndpoint(v);
         if (!endpoint) return common::Fail(common::Wrap(endpoint.error(), "--listen"));
         o.Listen = *endpoint;
         return common::Ok();
       }},
      {"--pin",
       [](Options& o, std::string_view v) -> common::Status {
         o.PIN = v;
         return NotEmpty("--pin", v);
       }},
      {"--knx",
       [](Options& o, std::string_view v) -> common::Status {
         auto endpoint = ParseIPv4Endpoint(v);
         if (!endpoint) return common::Fail(common::Wrap(endpoint.error(), "--knx"));
         if (endpoint->Port == 0) return common::Fail(common::Errorf("--knx: {:?} has port 0", v));
         // Repeatable: each --knx adds one endpoint, duplicates included.
         o.KNX.push_back(*endpoint);
         return common::Ok();
       }},
      {"--search-interface",
       [](Options& o, std::string_view v) -> common::Status {
         o.SearchInterface = v;
         return NotEmpty("--search-interface", v);
       }},
      {"--interval",
       [](Options& o, std::string_view v) -> common::Status {
         auto seconds = ParseSeconds("--interval", v);
         if (!seconds) return common::Fail(seconds.error());
         // 0 and negative values are refused; a fraction such as 0.25 is kept as it is.
         if (*seconds <= 0) return common::Fail(common::Errorf("--interval: must be positive"));
         o.IntervalSeconds = *seconds;
         return common::Ok();
       }},
      {"--key-file",
       [](Options& o, std::string_view v) -> common::Status {
         o.KeyFile = v;
         return NotEmpty("--key-file", v);
       }},
      {"--token-lifetime",
       [](Options& o, std::string_view v) -> common::Status {
         auto seconds = ParseSeconds("--token-lifetime", v);
         if (!seconds) return common::Fail(seconds.error());
         // Any finite value is kept, 0 and negative values included.
         o.TokenLifetimeSeconds = *seconds;
         return common::Ok();
       }},
      {"--device-version",
       [](Options& o, std::string_view v) -> common::Status {
         o.DeviceVersion = v;
         return common::Ok();
       }},
      {"--device-protocol-version",
       [](Options& o, std::string_view v) -> common::Status {
         auto number = ParseNumber<std::int64_t>("--device-protocol-version", v);
         if (!number) return common::Fail(number.error());
         o.DeviceProtocolVersion = *number;
         return common::Ok();
       }},
      {"--interfaces-per-session",
       [](Options& o, std::string_view v) -> common::Status {
         auto number = ParseNumber<int>("--interfaces-per-session", v);
         if (!number) return common::Fail(number.error());
         // The bounds are checked after parsing, so a value beyond int range fails as "not a
         // number" instead.
         if (*number < 0 || *number > kMaxInterfacesPerSession) {
           return common::Fail(
               common::Errorf("--interfaces-per-session: must be 0-{}", kMaxInterfacesPerSession));
         }
         o.InterfacesPerSession = *number;
         return common::Ok();
       }},
      {"--country",
       [](Options& o, std::string_view v) -> common::Status {
         o.Country = v;
         return NotEmpty("--country", v);
       }},
      {"--relay-name",
       [](Options& o, std::string_view v) -> common::Status {
         o.RelayName = v;
         return NotEmpty("--relay-name", v);
       }},
      {"--relay-host",
       [](Options& o, std::string_view v) -> common::Status {
         // Checked before storing, unlike the string flags; "h:443" is refused because ':' is not
         // allowed.
         if (!IsHostName(v)) {
           return common::Fail(common::Errorf("--relay-host: {:?} is not a host name", v));
         }
         o.RelayHost = v;
         return common::Ok();
       }},
      {"--cert",
       [](Options& o, std::string_view v) -> common::Status {
         o.CertFile = v;
         return NotEmpty("--cert", v);
       }},
      {"--cert-key",
       [](Options& o, std::string_view v) -> common::Status {
         o.CertKeyFile = v;
         return NotEmpty("--cert-key", v);
       }},
      {"--ready-file",
       [](Options& o, std::string_view v) -> common::Status {
         o.ReadyFile = v;
         return NotEmpty("--ready-file", v);
       }},
  };
  return flags;
}

}  // namespace

common::Result<udp_server::UDPEndpoint> ParseIPv4Endpoint(std::string_view text) {
  // Splits at the last colon. The host must parse as an IPv4 address, so "[::1]:80" or a host name
  // is refused; port 0 passes here.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return common::Fail(common::Errorf("{:?} is not HOST:PORT", text));
  }
  auto address = udp_server::IPAddress::Parse(text.substr(0, colon));
  if (!address || !address->To4() || address->Bytes().size() != 4) {
    return common::Fail(common::Errorf("{:?}: the host must be an IPv4 address", text));
  }
  auto port = ParsePort(text, text.substr(colon + 1));
  if (!port) return common::Fail(port.error());
  return udp_server::UDPEndpoint{*address, *port, {}};
}

common::Result<udp_server::UDPEndpoint> ParseLoopbackEndpoint(std::string_view text) {
  const auto not_loopback = [&] {
    return common::Fail(
        common::Errorf("{:?} is not a loopback address (127.x.x.x or [::1])", text));
  };
  if (!text.starts_with('[')) {
    auto endpoint = ParseIPv4Endpoint(text);
    if (endpoint && (*endpoint->Address.To4())[0] != 127) return not_loopback();
    return endpoint;
  }
  // In the bracketed form only [::1] is accepted, and the port follows "]:"; "[::1]" alone has no
  // port and fails.
  const auto close = text.find("]:");
  if (close == std::string_view::npos) {
    return common::Fail(common::Errorf("{:?} is not [HOST]:PORT", text));
  }
  const auto address = udp_server::IPAddress::Parse(text.substr(1, close - 1));
  if (!address || *address != udp_server::IPAddress::Parse("::1").value()) return not_loopback();
  auto port = ParsePort(text, text.substr(close + 2));
  if (!port) return common::Fail(port.error());
  return udp_server::UDPEndpoint{*address, *port, {}};
}

common::Result<Options> ParseCommandLine(std::span<const std::string_view> args) {
  Options options;
  bool have_listen = false;
  // Flags come as "--name value" or "--name=value". A later occurrence of a single-valued flag
  // overwrites the earlier one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    // Only arguments starting with "--" are split, at the first '=', so "-h=1" is an unknown
    // argument and "--pin=a=b" sets "a=b".
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // These take no value. --help does not stop the loop, so a bad later argument still fails.
    if (name == "--help" || name == "-h" || name == "--tls") {
      if (inline_value) return common::Fail(common::Errorf("{} takes no value", name));
      if (name == "--tls") {
        options.TLS = true;
      } else {
        options.ShowHelp = true;
      }
      continue;
    }
    const auto flag = ValueFlags().find(name);
    if (flag == ValueFlags().end()) {
      return common::Fail(common::Errorf("unknown argument {:?}", args[i]));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even when it looks like a flag: "--pin --tls" sets
      // the PIN to "--tls".
      value = args[++i];
    } else {
      return common::Fail(common::Errorf("{} needs a value", name));
    }
    if (auto set = flag->second(options, value); !set) return common::Fail(set.error());
    // Recorded only after the setter has succeeded.
    have_listen = have_listen || name == "--listen";
  }
  // With --help the checks that need the whole command line are skipped, so --help alone needs no
  // --listen.
  if (options.ShowHelp) return options;
  if (!have_listen) return common::Fail(common::Error("--listen 127.0.0.1:PORT is required"));
  if (options.CertFile.empty() != options.CertKeyFile.empty()) {
    return common::Fail(common::Error("--cert and --cert-key go together"));
  }
  if (options.TLS && !options.CertFile.empty()) {
    return common::Fail(common::Error("--tls makes its own certificate; drop --cert/--cert-key"));
  }
  return options;
}

// program is the only format placeholder; any literal brace added to this text must be doubled.
std::string HelpText(std::string_view program) {
  return fmt::format(
      R"(Usage: {} --listen 127.0.0.1:PORT [options]

A stand-in for the cloud side of remote access on one machine: token server, relay and the
home agent that searches the home's KNX IP interfaces and carries KNXnet/IP frames to them.

  --listen 127.0.0.1:PORT        where to listen: 127.x.x.x or [::1] (loopback only; port 0 =
                                 system picks)
  --pin PIN                      the PIN the token server accepts (default: random 6 digits)
  --knx HOST:PORT                a KNX IP interface of the home (repeatable, IPv4 literal)
  --search-interface IFNAME      also search by multicast (224.0.23.12:3671) out of IFNAME
  --interval SECONDS             between search rounds (default 10; fractions allowed)
  --key-file PATH                HS256 signing key (the file's contents; default: random)
  --token-lifetime SECONDS       token lifetime (default 28800; negative: already expired)
  --device-version V             the home's software version in tokens (default "1.2")
  --device-protocol-version N    the home's protocol version in tokens (default 1)
  --interfaces-per-session N     report N made-up copies of every real interface: the same
                                 endpoint, the names "<name> 2", "<name> 3", ..., distinct serial
                                 numbers and MAC addresses (default 0)
  --country CC                   the relay's country in tokens (default "DE")
  --relay-name NAME              the relay's name in tokens (default "sim-relay")
  --relay-host HOST              the host name by which tokens give the relay's URL, for a
                                 client that resolves it (a hosts file, a proxy); the port is the
                                 listening one (default: the listen address)
  --tls                          serve https/wss with a self-signed certificate for 127.0.0.1
  --cert PEM --cert-key PEM      serve https/wss with this certificate and key
  --ready-file PATH              write the base URL here once listening
  --help                         this text

Routes: POST /api/remote-access/pinwarden/connection-details, GET /ws, GET /status,
POST /admin/sessions/<id>/end, POST /admin/sessions/end-all,
POST /admin/sessions/<id>/chaos?count=N[&seed=S] (N malformed or mutated frames of every kind
but a valid type 6), POST /admin/sessions/<id>/silence (no more reads, pongs or frames; the
socket stays open). SIGUSR1 ends every session.
)",
      program);
}

}  // namespace switchboard_sim
