/*
 * Tests where log capture files go. The state and config homes use their XDG variable only when it
 * is absolute. The download folder follows the XDG_DOWNLOAD_DIR line of user-dirs.dirs only when
 * it is quoted, terminated and names something below $HOME or an absolute path. On an App, the
 * capture file goes next to the executable when an injected probe calls that folder writable,
 * otherwise into a private folder under the state home. Failing to make the folder or to open the
 * file fails the start.
 */
#include "app/capture_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "shell/method_registry.h"

namespace app {
namespace {

using app_test::AppFixture;
using Json = nlohmann::json;

struct StateHomeCase {
  std::string name;
  const char* xdg;
  std::string want;
};

class StateHomeTest : public testing::TestWithParam<StateHomeCase> {};

TEST_P(StateHomeTest, TakesOnlyAnAbsoluteXDGStateHome) {
  // The variable is passed as a C string, so nullptr stands for unset. Unset, empty and relative
  // values all fall back to home/.local/state.
  EXPECT_EQ(StateHome(GetParam().xdg, "/home/ana"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StateHomeTest,
    testing::Values(StateHomeCase{"Unset", nullptr, "/home/ana/.local/state"},
                    StateHomeCase{"Empty", "", "/home/ana/.local/state"},
                    StateHomeCase{"Relative", "state", "/home/ana/.local/state"},
                    StateHomeCase{"Absolute", "/var/lib/ana/state", "/var/lib/ana/state"}),
    [](const auto& test) { return test.param.name; });

struct DownloadCase {
  std::string name;
  std::string user_dirs;  // the file's text; empty: no file
  std::string want;       // relative to home, or absolute
};

class DownloadFolderTest : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadFolderTest, FollowsUserDirsElseDownloads) {
  // Each case gets its own temporary config folder. With empty user_dirs no file is written, so
  // only the fallback applies.
  std::string pattern = (std::filesystem::temp_directory_path() / "tovra-dirs-XXXXXX").string();
  const std::filesystem::path config = ::mkdtemp(pattern.data());
  if (!GetParam().user_dirs.empty())
    std::ofstream(config / "user-dirs.dirs") << GetParam().user_dirs;
  // Appending an absolute path to /home/ana replaces it, so the Absolute case compares against
  // /data/ana/dl itself.
  EXPECT_EQ(DownloadFolder(config, "/home/ana"),
            std::filesystem::path("/home/ana") / GetParam().want);
  std::filesystem::remove_all(config);
}

// EscapedQuote expects backslash-escaped quotes to come out as plain quotes. HomeItselfMeansNone
// expects $HOME/ with nothing after it to fall back to Downloads.
INSTANTIATE_TEST_SUITE_P(
    Values, DownloadFolderTest,
    testing::Values(
        DownloadCase{"NoFile", "", "Downloads"},
        DownloadCase{"Spanish", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "Descargas"},
        DownloadCase{
            "AmongOthersIndented",
            "# comment\nXDG_MUSIC_DIR=\"$HOME/Musica\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n",
            "Scaricati"},
        DownloadCase{"Absolute", "XDG_DOWNLOAD_DIR=\"/data/ana/dl\"\n", "/data/ana/dl"},
        DownloadCase{"EscapedQuote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\"\"\n", "My \"DL\""},
        DownloadCase{"HomeItselfMeansNone", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},
        DownloadCase{"Relative", "XDG_DOWNLOAD_DIR=\"dl\"\n", "Downloads"},
        DownloadCase{"Unquoted", "XDG_DOWNLOAD_DIR=$HOME/dl\n", "Downloads"},
        DownloadCase{"Unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/dl\n", "Downloads"}),
    [](const auto& test) { return test.param.name; });

TEST(ConfigHomeTest, TakesOnlyAnAbsoluteXDGConfigHome) {
  EXPECT_EQ(ConfigHome(nullptr, "/home/ana"), "/home/ana/.config");
  // A relative XDG_CONFIG_HOME is ignored, just like an unset one.
  EXPECT_EQ(ConfigHome("cfg", "/home/ana"), "/home/ana/.config");
  EXPECT_EQ(ConfigHome("/etc/ana", "/home/ana"), "/etc/ana");
}

// The probe is injected: permissions do not stop root, and these tests run as root too.
struct FolderCase {
  std::string name;
  bool executable_dir_writable;
  std::string want_folder;  // relative to the test's root
};

class CaptureFolderTest : public AppFixture, public testing::WithParamInterface<FolderCase> {};

TEST_P(CaptureFolderTest, CaptureFileGoesNextToTheExecutableOrToTheStateFolder) {
  const FolderCase& c = GetParam();
  std::vector<std::filesystem::path> probed;
  // The probe records each folder it is asked about and answers with the case's flag. It is set
  // before NewApp, so the App is built with it.
  environment_.Writable = [&](const std::filesystem::path& folder) {
    probed.push_back(folder);
    return c.executable_dir_writable;
  };
  shell::MethodRegistry registry;
  NewApp().RegisterMethods(registry);
  // Before any capture the path is empty text.
  EXPECT_EQ(*registry.Call("GetLogFilePath", Json::array()), "");

  ASSERT_TRUE(app_->StartLogging().has_value());
  ASSERT_TRUE(app_->StopLogging().has_value());
  // Only the executable's folder is probed, and only once, even when the probe refuses it and the
  // state folder is used instead.
  EXPECT_EQ(probed, std::vector<std::filesystem::path>{root_ / "bin"});
  const std::filesystem::path file =
      registry.Call("GetLogFilePath", Json::array())->get<std::string>();
  EXPECT_EQ(file.parent_path(), root_ / c.want_folder);
  // The file is still there after the stop and begins with the collection header.
  EXPECT_TRUE(ReadFile(file).starts_with("=== Log Collection Started: ")) << file;
  if (!c.executable_dir_writable) {
    struct stat info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    // Only the permission bits are compared: a newly made fallback folder must be 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The fixture never creates state, so its mode shows how the start made this missing parent.
    ASSERT_EQ(::stat((root_ / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "missing parents are private too";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, CaptureFolderTest,
                         testing::Values(FolderCase{"WritableFolderOfAPortableCopy", true, "bin"},
                                         FolderCase{"ReadOnlyFolderOfAnInstalledBinary", false,
                                                    "state/tovra-remote-access"}),
                         [](const auto& test) { return test.param.name; });

class CaptureFolderFailureTest : public AppFixture {};

TEST_F(CaptureFolderFailureTest, StateFolderThatCannotBeMadeFailsTheStart) {
  // A regular file named state makes creating the capture folder beneath it fail.
  std::ofstream(root_ / "state") << "a file where the folder should be";
  environment_.Writable = [](const std::filesystem::path&) { return false; };
  NewApp();
  const auto started = app_->StartLogging();
  ASSERT_FALSE(started.has_value());
  // The message names the path the failing mkdir was given, followed by the system's error text.
  EXPECT_EQ(started.error().Message(), "failed to create log folder: mkdir " +
                                           (root_ / "state" / "tovra-remote-access").string() +
                                           ": Not a directory");
  // A failed start leaves capture inactive.
  EXPECT_FALSE(app_->IsLoggingActive());
}

TEST_F(CaptureFolderFailureTest, ExistingStateFolderKeepsItsPermissions) {
  std::filesystem::create_directories(root_ / "state" / "tovra-remote-access");
  // The folder is created beforehand with mode 0750.
  std::filesystem::permissions(root_ / "state" / "tovra-remote-access",
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec);
  environment_.Writable = [](const std::filesystem::path&) { return false; };
  NewApp();
  ASSERT_TRUE(app_->StartLogging().has_value());
  ASSERT_TRUE(app_->StopLogging().has_value());
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "state" / "tovra-remote-access").c_str(), &info), 0);
  // An existing folder keeps its 0750 mode, unlike a newly made one, which gets 0700.
  EXPECT_EQ(info.st_mode & 0777, 0750u);
}

// A folder the probe calls writable but where the file cannot be opened (gone) fails the start
// with the open error; once the folder is back, a new start works.
TEST_F(CaptureFolderFailureTest, FileThatCannotBeOpenedFailsTheStartAndAllowsAnother) {
  environment_.Writable = [](const std::filesystem::path&) { return true; };
  NewApp();
  // bin is removed after NewApp, so the probe still answers yes while opening the file fails.
  std::filesystem::remove_all(root_ / "bin");
  const auto started = app_->StartLogging();
  ASSERT_FALSE(started.has_value());
  // Only the prefix is compared, since the rest comes from the system's text for the failed open.
  EXPECT_TRUE(started.error().Message().starts_with(
      "failed to start log collector: failed to open log file: "))
      << started.error().Message();
  EXPECT_FALSE(app_->IsLoggingActive());
  std::filesystem::create_directories(root_ / "bin");
  EXPECT_TRUE(app_->StartLogging().has_value());
  EXPECT_TRUE(app_->StopLogging().has_value());
}

}  // namespace
}  // namespace app
