/*
 * Tests ParseCommandLine, HidePIN and HelpText. Each parse case gives arguments and either the
 * exact error message or the expected Options, which With builds from a default Options. The
 * HidePIN cases run on writable char buffers to check that only the PIN's characters are
 * overwritten, in place and with the same length.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace app {
namespace {

struct OptionsCase {
  std::string name;
  std::vector<std::string_view> args;
  std::string want_error;  // empty: parses
  Options want;
};

// Builds an expected Options by applying change to a default one, so a case names only the fields
// it expects to differ from the defaults.
Options With(auto change) {
  Options options;
  change(options);
  return options;
}

class ParseCommandLineTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(ParseCommandLineTest, Parses) {
  const OptionsCase& c = GetParam();
  const auto parsed = ParseCommandLine(c.args);
  // An error case checks only the message text; its Options is left empty and never compared.
  if (!c.want_error.empty()) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), c.want_error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // Each listed field is compared on its own, so a failure names the field that differs.
  EXPECT_EQ(parsed->Browser, c.want.Browser);
  EXPECT_EQ(parsed->Port, c.want.Port);
  EXPECT_EQ(parsed->URLFile, c.want.URLFile);
  EXPECT_EQ(parsed->OpenBrowser, c.want.OpenBrowser);
  EXPECT_EQ(parsed->PIN, c.want.PIN);
  EXPECT_EQ(parsed->TokenServers, c.want.TokenServers);
  EXPECT_EQ(parsed->SwitchboardURL, c.want.SwitchboardURL);
  EXPECT_EQ(parsed->ShowVersion, c.want.ShowVersion);
  EXPECT_EQ(parsed->ShowHelp, c.want.ShowHelp);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCommandLineTest,
    testing::Values(
        OptionsCase{"None", {}, "", Options{}},
        OptionsCase{"BrowserMode",
                    {"--browser", "--port", "8080", "--url-file=/tmp/u", "--no-open"},
                    "",
                    With([](Options& o) {
                      // Both forms are accepted: the separate "--port 8080" and the inline
                      // "--url-file=/tmp/u".
                      o.Browser = true;
                      o.Port = 8080;
                      o.URLFile = "/tmp/u";
                      o.OpenBrowser = false;
                    })},
        OptionsCase{
            "Endpoints",
            {"--token-server", "http://127.0.0.1:9000/api/x", "--token-server=https://t.invalid/y",
             "--switchboard", "ws://127.0.0.1:9001", "--pin", "123456"},
            "",
            With([](Options& o) {
              // --token-server can be repeated. Its values accumulate in command-line order,
              // whether given as a separate argument or inline after "=".
              o.TokenServers = {"http://127.0.0.1:9000/api/x", "https://t.invalid/y"};
              o.SwitchboardURL = "ws://127.0.0.1:9001";
              o.PIN = "123456";
            })},
        OptionsCase{"VersionAndHelp", {"--version", "-h"}, "", With([](Options& o) {
                      // The short "-h" sets ShowHelp as "--help" does, and parsing goes on past
                      // --version, so both flags end up set.
                      o.ShowVersion = true;
                      o.ShowHelp = true;
                    })},
        OptionsCase{"PortZeroMeansAFreeOne", {"--port", "0"}, "", With([](Options&) {})},
        OptionsCase{"PortText",
                    {"--port=80a"},
                    "--port: \"80a\" is not a port number (0-65535, 0 for a free one)",
                    {}},
        OptionsCase{"PortHuge",
                    {"--port", "70000"},
                    "--port: \"70000\" is not a port number (0-65535, 0 for a free one)",
                    {}},
        OptionsCase{"MissingValue", {"--pin"}, "--pin needs a value", {}},
        OptionsCase{"FlagWithValue", {"--browser=yes"}, "--browser takes no value", {}},
        OptionsCase{"Unknown", {"--fast"}, "unknown argument \"--fast\" (see --help)", {}},
        OptionsCase{"Positional", {"token"}, "unknown argument \"token\" (see --help)", {}},
        OptionsCase{"TokenServerNotHTTP",
                    {"--token-server", "ftp://x"},
                    "--token-server: \"ftp://x\" is not an http(s) URL",
                    {}},
        OptionsCase{"SwitchboardBare",
                    {"--switchboard", "relay.invalid"},
                    "--switchboard: \"relay.invalid\" is not a ws(s) URL",
                    {}},
        OptionsCase{"EmptyURLFile", {"--url-file="}, "--url-file needs a path", {}}),
    [](const auto& test) { return test.param.name; });

// The argv contents before HidePIN and the contents expected after it.
struct HideCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> shown;
};

class HidePINTest : public ::testing::TestWithParam<HideCase> {};

TEST_P(HidePINTest, OnlyThePINIsOverwritten) {
  // The strings are copied into storage and argv points into their buffers, so HidePIN edits the
  // characters in place and the result is read back as strings.
  std::vector<std::string> storage = GetParam().args;
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  HidePIN(argv);
  // Lengths are kept: "--pin=123456" becomes "--pin=******", six stars for six digits. In the link
  // case, the 16 characters after the scheme's colon, "//connect?pin=42", become 16 stars. "--port
  // 4711" is left alone even though its value equals the PIN, and a trailing "--pin" with no value
  // is unchanged.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HidePINTest,
    ::testing::Values(
        HideCase{
            "Option", {"--port", "4711", "--pin", "4711"}, {"--port", "4711", "--pin", "****"}},
        HideCase{"Inline", {"--pin=123456", "--browser"}, {"--pin=******", "--browser"}},
        HideCase{"Link",
                 {"tovra-remote-access://connect?pin=42"},
                 {"tovra-remote-access:****************"}},
        HideCase{"NoPIN", {"--browser", "--port", "1"}, {"--browser", "--port", "1"}},
        HideCase{"DanglingOption", {"--pin"}, {"--pin"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Each option, with its placeholder where it takes a value, must appear word for word in the help
// text built for the given program name.
TEST(HelpTextTest, NamesEveryOption) {
  const std::string help = HelpText("tovra-remote-access");
  for (const char* option : {"--browser", "--port N", "--url-file PATH", "--no-open", "--pin PIN",
                             "--token-server URL", "--switchboard URL", "--version", "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace app
