/*
 * Checks that bridge keys are 128 random bits in lowercase hex that compare only when equal, and
 * that WriteOwnerOnlyFile replaces a file whole with a mode-0600 copy and leaves no temporary
 * behind.
 */
#include "shell/bridge_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace shell {
namespace {

// 32 hex characters hold 128 bits; SameKey must reject a 31-character prefix and the empty string
// as well as a different key.
TEST(BridgeKeyTest, HexOf128RandomBits) {
  const std::string a = NewBridgeKey();
  const std::string b = NewBridgeKey();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(SameKey(a, a));
  EXPECT_FALSE(SameKey(a, b));
  EXPECT_FALSE(SameKey(a, a.substr(0, 31)));
  EXPECT_FALSE(SameKey(a, ""));
}

// The old file is longer and mode 0644, so the exact new text proves no old tail survives, and the
// single directory entry proves the write left no temporary file.
TEST(WriteOwnerOnlyFileTest, ReplacesAnOpenFileWithAnOwnerOnlyOne) {
  test_support::TempDir dir;
  const auto path = dir / "url.txt";
  std::ofstream(path) << "old content that is longer\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteOwnerOnlyFile(path.string(), "http://127.0.0.1:1/?key=k\n").has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "http://127.0.0.1:1/?key=k\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary is left beside it";
}

// A missing folder gives an error whose message carries the system's "No such file or directory"
// text.
TEST(WriteOwnerOnlyFileTest, MissingFolderIsAnError) {
  test_support::TempDir dir;
  const auto written = WriteOwnerOnlyFile((dir / "no/such/url.txt").string(), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().Message().find("No such file or directory"), std::string::npos)
      << written.error().Message();
}

}  // namespace
}  // namespace shell
