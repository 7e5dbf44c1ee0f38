/*
 * Turns the arguments after the program name into Options and renders the help and version texts.
 * ParseCommandLine walks the arguments once, sorting each into one of three kinds. These are bare
 * flags, PIN links recognised by LooksLikeLink and passed to ParsePINLink, and options that take
 * the next argument or an inline value after '='. HidePIN runs on argv once the values have been
 * copied out, and blanks the same three PIN forms the parser accepts.
 */
#include "app/options.h"

#include <charconv>
#include <optional>

#include "app/pin_link.h"

namespace app {
namespace {

bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (std::string_view scheme : schemes) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

common::Result<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars takes no sign or leading spaces, so "+80" and " 80" fail. "80x" fails the end
  // check, "70000" fails the range, and a value too big for int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return common::Fail(
        common::Errorf("--port: {:?} is not a port number (0-65535, 0 for a free one)", text));
  }
  return port;
}

}  // namespace

common::Result<Options> ParseCommandLine(std::span<const std::string_view> args) {
  Options options;
  bool pin_from_link = false;
  bool pin_from_option = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    // Only a "--" argument is split, at its first '=': "--port=8080" gives name "--port" and value
    // "8080", while "-h=1" stays whole and is reported as unknown.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto flag = [&]() -> common::Status {
      if (inline_value) return common::Fail(common::Errorf("{} takes no value", name));
      return common::Ok();
    };
    // Without an inline value this consumes the next argument whatever it looks like, so "--pin
    // --browser" takes "--browser" as the PIN.
    const auto value = [&]() -> common::Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return common::Fail(common::Errorf("{} needs a value", name));
      return args[++i];
    };

    if (name == "--browser" || name == "--no-open" || name == "--version" || name == "--help" ||
        name == "-h") {
      if (auto ok = flag(); !ok) return common::Fail(ok.error());
      if (name == "--browser") options.Browser = true;
      if (name == "--no-open") options.OpenBrowser = false;
      if (name == "--version") options.ShowVersion = true;
      if (name == "--help" || name == "-h") options.ShowHelp = true;
      continue;
    }
    // Tried before the unknown-argument check, so any word with a URL scheme is parsed as a PIN
    // link, and a wrong scheme is reported by ParsePINLink rather than as unknown.
    if (!name.starts_with("-") && LooksLikeLink(name)) {
      auto pin = ParsePINLink(name);
      if (!pin) return common::Fail(pin.error());
      if (pin_from_link) return common::Fail(common::Error("only one PIN link can be given"));
      pin_from_link = true;
      options.PINFromLink = true;
      options.PIN = std::move(*pin);
      continue;
    }
    if (name != "--port" && name != "--url-file" && name != "--pin" && name != "--token-server" &&
        name != "--switchboard") {
      return common::Fail(common::Errorf("unknown argument {:?} (see --help)", args[i]));
    }
    auto text = value();
    if (!text) return common::Fail(text.error());
    // Repeating --port, --url-file, --pin or --switchboard keeps the last value; --token-server
    // values accumulate in order.
    if (name == "--port") {
      auto port = ParsePort(*text);
      if (!port) return common::Fail(port.error());
      options.Port = *port;
    } else if (name == "--url-file") {
      if (text->empty()) return common::Fail(common::Error("--url-file needs a path"));
      options.URLFile = *text;
    } else if (name == "--pin") {
      // "--pin=" leaves PIN empty, which main treats as no PIN, yet it still counts as clashing
      // with a PIN link.
      pin_from_option = true;
      options.PIN = *text;
    } else if (name == "--token-server") {
      if (!HasScheme(*text, {"http://", "https://"})) {
        return common::Fail(common::Errorf("--token-server: {:?} is not an http(s) URL", *text));
      }
      options.TokenServers.emplace_back(*text);
    } else {
      if (!HasScheme(*text, {"ws://", "wss://", "http://", "https://"})) {
        return common::Fail(common::Errorf("--switchboard: {:?} is not a ws(s) URL", *text));
      }
      options.SwitchboardURL = *text;
    }
  }
  // Checked after the loop, so the order of --pin and the link does not matter.
  if (pin_from_link && pin_from_option) {
    return common::Fail(common::Error("--pin and a PIN link cannot be combined"));
  }
  return options;
}

void HidePIN(std::span<char*> args) {
  const auto blank = [](char* text) {
    // Each character up to the terminator is overwritten, so the argument keeps its length.
    for (; *text != '\0'; ++text) *text = '*';
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--pin" && i + 1 < args.size()) {
      // A trailing "--pin" with nothing after it is left as it is.
      blank(args[++i]);
    } else if (arg.starts_with("--pin=")) {
      // Offset 6 is the length of "--pin=", so the option name stays readable.
      blank(args[i] + 6);
    } else if (!arg.starts_with("-") && LooksLikeLink(arg)) {
      // The link's scheme stays, so the process list still tells what started the program.
      blank(args[i] + arg.find(':') + 1);
    }
  }
}

// The program name fills {0} in the usage line.
std::string HelpText(std::string_view program) {
  return fmt::format(
      "Usage: {0} [options] [tovra-remote-access://connect?pin=PIN]\n"
      "\n"
      "Tovra Remote Access: reach a remote KNX installation's KNXnet/IP interfaces on\n"
      "127.0.0.1, as if they were on the local network. Without options the application\n"
      "opens its window.\n"
      "\n"
      "Options:\n"
      "  --browser             serve the interface on 127.0.0.1 and open it in the system\n"
      "                        browser instead of a window (chosen by itself without a "
      "display)\n"
      "  --port N              browser mode: listen on port N (default: a free port)\n"
      "  --url-file PATH       browser mode: write the start-up address to PATH (owner-only)\n"
      "  --no-open             browser mode: do not open the system browser\n"
      "  --pin PIN             exchange PIN for a connection at start-up\n"
      "  --token-server URL    token-server endpoint to use; repeat for several, tried in "
      "order\n"
      "  --switchboard URL     switchboard for tokens that name no relay\n"
      "  --version             print the version and build stamp, then exit\n"
      "  -h, --help            print this text, then exit\n"
      "\n"
      "PIN links:\n"
      "  A link tovra-remote-access://connect?pin=PIN (as a web page or the desktop entry\n"
      "  passes it) works like --pin PIN, except that the window first shows the home it\n"
      "  names and connects only on Connect. When the application already runs, the PIN\n"
      "  is handed to it (which asks the same way) and this copy ends. A malformed link is\n"
      "  refused with exit status 2.\n"
      "\n"
      "Exit status:\n"
      "  0 on success, 1 when the window or browser host cannot run, 2 for a bad command\n"
      "  line or PIN link.\n",
      program);
}

std::string VersionText(std::string_view version, std::string_view build_stamp) {
  return fmt::format("tovra-remote-access {}\nBuild: {}\n", version, build_stamp);
}

}  // namespace app
