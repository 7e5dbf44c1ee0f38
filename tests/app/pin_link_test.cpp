/*
 * Tests ParsePINLink, which reads the PIN from a tovra-remote-access link, and how
 * ParseCommandLine treats such a link given as an argument. Refusals are checked by exact message:
 * the fixed prefix "invalid PIN link: " followed by one of a few reasons, and no message may
 * contain "123". The command-line cases check that a link sets PIN, that another URL-like argument
 * is refused with the link's scheme reason, and that a link cannot be combined with a second link
 * or with --pin.
 */
#include "app/pin_link.h"

#include <gtest/gtest.h>

#include "app/options.h"

namespace app {
namespace {

struct LinkCase {
  std::string name;
  std::string link;
  std::string want_pin;    // empty: refused
  std::string want_error;  // the reason after "invalid PIN link: "
};

class ParsePINLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ParsePINLinkTest, ReadsThePINOrSaysWhatIsWrong) {
  const LinkCase& c = GetParam();
  const auto pin = ParsePINLink(c.link);
  if (c.want_pin.empty()) {
    // The message streamed after ASSERT_FALSE is built only when the assertion fails, that is when
    // a PIN came back, so *pin is read only when it holds a value.
    ASSERT_FALSE(pin.has_value()) << *pin;
    EXPECT_EQ(pin.error().Message(), "invalid PIN link: " + c.want_error);
    // Most refused links carry "123" in their pin, so this checks that no reason echoes the
    // rejected PIN back.
    EXPECT_EQ(pin.error().Message().find("123"), std::string::npos) << "the PIN is not repeated";
    return;
  }
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  EXPECT_EQ(*pin, c.want_pin);
}

// The three reasons shared by several cases; the remaining reasons are written out in their own
// cases.
const std::string kScheme = "the link must start with \"tovra-remote-access://\"";
const std::string kForm = "the only form is \"tovra-remote-access://connect?pin=PIN\"";
const std::string kRule = "the pin must be 1 to 64 letters, digits or hyphens";

// Scheme, host and parameter name match in any case, and a slash before the query is allowed.
// Percent escapes are decoded before the rule check, so "12%33456" gives 123456, while "%20"
// becomes a space and is refused. A "+" is not turned into a space but is refused as it stands. 64
// characters pass and 65 fail. A path, port or other host is refused with kForm, and a missing
// "//" with kScheme.
INSTANTIATE_TEST_SUITE_P(
    Links, ParsePINLinkTest,
    testing::Values(
        LinkCase{"Plain", "tovra-remote-access://connect?pin=123456", "123456", ""},
        LinkCase{"SchemeAndHostAnyCase", "TOVRA-Remote-Access://Connect?PIN=123456", "123456", ""},
        LinkCase{"SlashBeforeQuery", "tovra-remote-access://connect/?pin=123456", "123456", ""},
        LinkCase{"OtherParametersIgnored", "tovra-remote-access://connect?src=mail&pin=ab-12&x",
                 "ab-12", ""},
        LinkCase{"Escaped", "tovra-remote-access://connect?pin=12%33456", "123456", ""},
        LinkCase{"FragmentIgnored", "tovra-remote-access://connect?pin=123456#top", "123456", ""},
        LinkCase{"LongestPIN", "tovra-remote-access://connect?pin=" + std::string(64, '7'),
                 std::string(64, '7'), ""},
        LinkCase{"OtherScheme", "https://connect?pin=123456", "", kScheme},
        LinkCase{"SchemePrefix", "tovra-remote-accessx://connect?pin=123456", "", kScheme},
        LinkCase{"NoAuthority", "tovra-remote-access:connect?pin=123456", "", kScheme},
        LinkCase{"OtherHost", "tovra-remote-access://disconnect?pin=123456", "", kForm},
        LinkCase{"HostWithPath", "tovra-remote-access://connect/now?pin=123456", "", kForm},
        LinkCase{"HostWithPort", "tovra-remote-access://connect:80?pin=123456", "", kForm},
        LinkCase{"NoQuery", "tovra-remote-access://connect", "", "it holds no pin"},
        LinkCase{"NoPinParameter", "tovra-remote-access://connect?code=123456", "",
                 "it holds no pin"},
        LinkCase{"TwoPins", "tovra-remote-access://connect?pin=123456&pin=654321", "",
                 "it holds more than one pin"},
        LinkCase{"EmptyPin", "tovra-remote-access://connect?pin=", "", kRule},
        LinkCase{"PinWithoutValue", "tovra-remote-access://connect?pin", "", kRule},
        LinkCase{"Space", "tovra-remote-access://connect?pin=123%20456", "", kRule},
        LinkCase{"Plus", "tovra-remote-access://connect?pin=123+456", "", kRule},
        LinkCase{"ControlByte", "tovra-remote-access://connect?pin=123%0a", "", kRule},
        LinkCase{"NonASCII", "tovra-remote-access://connect?pin=123%C3%A9", "", kRule},
        LinkCase{"TooLong", "tovra-remote-access://connect?pin=" + std::string(65, '7'), "", kRule},
        LinkCase{"BrokenEscape", "tovra-remote-access://connect?pin=123%4", "",
                 "the pin is not properly escaped"},
        LinkCase{"BadHexEscape", "tovra-remote-access://connect?pin=%zz123", "",
                 "the pin is not properly escaped"}),
    [](const auto& test) { return test.param.name; });

struct CommandLineLinkCase {
  std::string name;
  std::vector<std::string_view> args;
  std::string want_pin;
  std::string want_error;  // empty: parses
};

class CommandLineLinkTest : public testing::TestWithParam<CommandLineLinkCase> {};

// The desktop entry passes the link as the only argument; anything URL-like is judged as a link.
TEST_P(CommandLineLinkTest, LinkArgumentSetsThePIN) {
  const CommandLineLinkCase& c = GetParam();
  // ParseCommandLine must find the link among other flags, as with --browser before it and
  // --no-open after it. It must report a refusal with the same "invalid PIN link: " message
  // ParsePINLink gives.
  const auto options = ParseCommandLine(c.args);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().Message(), c.want_error);
    return;
  }
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  EXPECT_EQ(options->PIN, c.want_pin);
}

// "mailto:..." counts as URL-like, so it gets the scheme reason rather than the unknown-argument
// error. A link next to --pin, or a second link, is refused even when each would be valid alone.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineLinkTest,
    testing::Values(
        CommandLineLinkCase{
            "LinkAlone", {"tovra-remote-access://connect?pin=123456"}, "123456", ""},
        CommandLineLinkCase{"LinkWithBrowserMode",
                            {"--browser", "tovra-remote-access://connect?pin=42", "--no-open"},
                            "42",
                            ""},
        CommandLineLinkCase{
            "WrongScheme", {"mailto:someone@example.invalid"}, "", "invalid PIN link: " + kScheme},
        CommandLineLinkCase{"MalformedLink",
                            {"tovra-remote-access://connect?pin=12 34"},
                            "",
                            "invalid PIN link: " + kRule},
        CommandLineLinkCase{
            "TwoLinks",
            {"tovra-remote-access://connect?pin=1", "tovra-remote-access://connect?pin=2"},
            "",
            "only one PIN link can be given"},
        CommandLineLinkCase{"LinkAndPinOption",
                            {"--pin", "1", "tovra-remote-access://connect?pin=2"},
                            "",
                            "--pin and a PIN link cannot be combined"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace app
