/*
 * Tests how web addresses reach a browser. CheckBrowserURL admits only http and https addresses
 * that have a host and no spaces or line breaks. OpenInBrowser applies that check before running
 * the opener program with the address. RegisterBrowserOpenURL exposes the same path as a registry
 * method. The opener used is a shell script that writes its arguments to a file, which the tests
 * read back to see exactly what was passed.
 */
#include "shell/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "recording_opener.h"
#include "shell/errors.h"
#include "shell/method_registry.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

using shell_test::RecordingOpener;
using shell_test::WaitForFile;

struct URLCase {
  std::string name;
  std::string url;
  bool allowed;
};

class CheckBrowserURLTest : public testing::TestWithParam<URLCase> {};

TEST_P(CheckBrowserURLTest, OnlyWebAddresses) {
  // Every refusal carries the ErrNotAllowed sentinel and a message beginning "refusing to open".
  const auto checked = CheckBrowserURL(GetParam().url);
  EXPECT_EQ(checked.has_value(), GetParam().allowed);
  if (!checked) {
    EXPECT_TRUE(common::Is(checked.error(), ErrNotAllowed));
    EXPECT_TRUE(checked.error().Message().starts_with("refusing to open"))
        << checked.error().Message();
  }
}

// The scheme is matched case-insensitively. A scheme alone or an empty host is refused, and so is
// text starting with dashes that an opener could read as an option.
INSTANTIATE_TEST_SUITE_P(
    Addresses, CheckBrowserURLTest,
    testing::Values(URLCase{"Https", "https://docs.tovra.invalid/guide?lang=de#top", true},
                    URLCase{"Http", "http://127.0.0.1:8080/", true},
                    URLCase{"UpperScheme", "HTTPS://tovra.invalid", true},
                    URLCase{"File", "file:///etc/passwd", false},
                    URLCase{"Javascript", "javascript:alert(1)", false},
                    URLCase{"Ftp", "ftp://tovra.invalid/", false},
                    URLCase{"NoHost", "https://", false},
                    URLCase{"NoHostPath", "https:///etc", false},
                    URLCase{"Space", "https://tovra.invalid/a b", false},
                    URLCase{"Newline", "https://tovra.invalid/\n--option", false},
                    URLCase{"OptionLike", "--help", false}, URLCase{"Empty", "", false}),
    [](const auto& test) { return test.param.name; });

TEST(OpenInBrowserTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  test_support::TempDir dir;
  const auto opener = RecordingOpener(dir);
  // The address contains command substitution, backticks and single quotes. The opener must
  // receive it unchanged as its one argument, and no file named pwned may appear, as it would if a
  // shell had run the substitution.
  const std::string url = "https://tovra.invalid/?q=$(touch${IFS}pwned);x=`id`&y='z'";
  ASSERT_TRUE(OpenInBrowser(url, opener.string()).has_value());
  // The record holds the argument count, then each argument on its own line.
  EXPECT_EQ(WaitForFile(opener.string() + ".args"), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(OpenInBrowserTest, RefusedAddressStartsNothing) {
  test_support::TempDir dir;
  const auto opener = RecordingOpener(dir);
  const auto opened = OpenInBrowser("file:///etc/passwd", opener.string());
  ASSERT_FALSE(opened.has_value());
  // Leaves time for any opener that was started to write its record; none may appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(opener.string() + ".args"));
}

TEST(OpenInBrowserTest, MissingOpenerIsAnError) {
  // A missing opener program fails, with the address named in the message.
  const auto opened = OpenInBrowser("https://tovra.invalid/", "/nonexistent/tovra-opener");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Message().starts_with("failed to open https://tovra.invalid/: "))
      << opened.error().Message();
}

TEST(OpenInBrowserTest, RegisteredAsRuntimeMethod) {
  test_support::TempDir dir;
  const auto opener = RecordingOpener(dir);
  MethodRegistry registry;
  RegisterBrowserOpenURL(registry, opener.string());
  // The method takes the address as its single argument; a refusal comes back as ErrNotAllowed.
  const auto refused =
      registry.Call(kBrowserOpenURLMethod, nlohmann::json::array({"javascript:alert(1)"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(common::Is(refused.error(), ErrNotAllowed));
  const auto opened =
      registry.Call(kBrowserOpenURLMethod, nlohmann::json::array({"https://tovra.invalid/guide"}));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // Success returns JSON null.
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(WaitForFile(opener.string() + ".args"), "1\nhttps://tovra.invalid/guide\n");
}

}  // namespace
}  // namespace shell
