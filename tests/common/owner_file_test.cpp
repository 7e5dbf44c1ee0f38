// Owner-only files: what another local user plants in a shared folder is never written through.

#include "common/owner_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace common {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(OpenOwnerOnlyTest, CreatesOrRestrictsAFileOfOurs) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    test_support::TempDir dir;
    auto fresh = OpenOwnerOnly(dir / "new.log", append);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    Write(*fresh, "x");
    EXPECT_EQ(Mode(dir / "new.log"), 0600u);

    std::ofstream(dir / "old.log") << "old\n";
    ::chmod((dir / "old.log").c_str(), 0644);
    auto old = OpenOwnerOnly(dir / "old.log", append);
    ASSERT_TRUE(old.has_value()) << old.error().Message();
    Write(*old, "new\n");
    EXPECT_EQ(Mode(dir / "old.log"), 0600u);
    EXPECT_EQ(Read(dir / "old.log"), append ? "old\nnew\n" : "new\n");
  }
}

TEST(OpenOwnerOnlyTest, RefusesWhatSomeonePlanted) {
  test_support::TempDir dir;
  std::ofstream(dir / "victim") << "keep\n";
  fs::create_symlink(dir / "victim", dir / "link.log");
  fs::create_directory(dir / "folder.log");
  std::ofstream(dir / "theirs.log") << "theirs\n";
  const bool canChown = ::chown((dir / "theirs.log").c_str(), 65534, 65534) == 0;

  struct Case {
    const char* name;
    const char* reason;
  };
  std::vector<Case> cases = {{"link.log", "Too many levels of symbolic links"},
                             {"folder.log", "Is a directory"}};
  if (canChown) cases.push_back({"theirs.log", "owned by another user"});
  for (const auto& c : cases) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(c.name);
      const auto opened = OpenOwnerOnly(dir / c.name, append);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().Message(),
                "open " + (dir / c.name).string() + ": " + std::string(c.reason));
    }
  }
  EXPECT_EQ(Read(dir / "victim"), "keep\n");
  if (canChown) {
    EXPECT_EQ(Read(dir / "theirs.log"), "theirs\n");
  }
}

TEST(CreateTemporaryBesideTest, EachCallMakesANewOwnerOnlyFile) {
  test_support::TempDir dir;
  const auto first = CreateTemporaryBeside(dir / "copy.log");
  const auto second = CreateTemporaryBeside(dir / "copy.log");
  ASSERT_TRUE(first.has_value() && second.has_value());
  ::close(first->fd);
  ::close(second->fd);
  EXPECT_NE(first->path, second->path);
  EXPECT_THAT(first->path.string(), StartsWith((dir / "copy.log.").string()));
  EXPECT_EQ(Mode(first->path), 0600u);

  const auto missing = CreateTemporaryBeside(dir / "no/such/copy.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace common
