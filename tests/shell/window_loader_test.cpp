/*
 * Checks how the shell finds and loads the window module. WindowModuleCandidates must list the
 * module beside the program first, then inside lib/<program name> under the parent of the
 * program's folder. LoadWindowModule runs once per parameter case, with a candidate list built in
 * a fresh temporary folder. Each error message must contain every expected text, with "{dir}"
 * replaced by that folder. The cases are: no file present, a file that is not a shared object, and
 * a real shared object that lacks the entry point.
 */
#include "shell/window_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace shell {
namespace {

using Paths = std::vector<std::filesystem::path>;

// The second case shows the rule follows the program's own folder: app's parent src gains
// lib/<program name>, not a fixed system path.
TEST(WindowModuleCandidatesTest, BesideTheProgramThenItsPrivateLibraryFolder) {
  EXPECT_EQ(
      WindowModuleCandidates("/usr/bin/tovra-remote-access"),
      (Paths{"/usr/bin/libtovra-window.so", "/usr/lib/tovra-remote-access/libtovra-window.so"}));
  EXPECT_EQ(WindowModuleCandidates("/opt/t/build/src/app/tovra-remote-access"),
            (Paths{"/opt/t/build/src/app/libtovra-window.so",
                   "/opt/t/build/src/lib/tovra-remote-access/libtovra-window.so"}));
}

// A shared object that is surely loadable and has no window entry point: the C library.
std::filesystem::path CLibrary() {
  Dl_info info{};
  // dladdr maps the address of strlen to the shared object that contains it; when it cannot, an
  // empty path is returned.
  if (::dladdr(reinterpret_cast<void*>(&::strlen), &info) == 0) return {};
  return info.dli_fname;
}

// One failure scenario; name is also the test's suffix, through the name generator passed to the
// instantiation.
struct LoadFailureCase {
  std::string name;
  // Makes the candidates in a fresh folder.
  std::function<Paths(const std::filesystem::path& dir)> candidates;
  // Texts the error must contain; "{dir}" stands for the folder.
  std::vector<std::string> expected;
};

class LoadWindowModuleTest : public testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadWindowModuleTest, FailsWithAClearError) {
  test_support::TempDir dir;
  // dir lives until the test ends, so files made by the candidates callback stay on disk through
  // the load.
  const auto loaded = LoadWindowModule(GetParam().candidates(dir.path()));
  ASSERT_FALSE(loaded.has_value());
  for (std::string want : GetParam().expected) {
    // Each pass replaces the first remaining "{dir}" (5 characters) with the folder path, until
    // none is left.
    for (auto at = want.find("{dir}"); at != std::string::npos; at = want.find("{dir}")) {
      want.replace(at, 5, dir.path().string());
    }
    EXPECT_NE(loaded.error().Message().find(want), std::string::npos)
        << "want " << want << " in: " << loaded.error().Message();
  }
}

// The first candidate does not exist, and the expected error names only the second: 4096 bytes of
// 'x' under the module's name, which the dynamic linker rejects.
Paths Broken(const std::filesystem::path& dir) {
  std::ofstream(dir / "libtovra-window.so") << std::string(4096, 'x');
  return {dir / "missing" / "libtovra-window.so", dir / "libtovra-window.so"};
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LoadWindowModuleTest,
    testing::Values(
        LoadFailureCase{
            "NoneThere",
            [](const auto& dir) {
              // Neither subfolder is created, so both candidates are missing and the message must
              // list both, comma-separated, in this order.
              return Paths{dir / "a" / "libtovra-window.so", dir / "b" / "libtovra-window.so"};
            },
            {"the window module libtovra-window.so was not found",
             "{dir}/a/libtovra-window.so, {dir}/b/libtovra-window.so"}},
        // The loader's own text, then the dynamic linker's.
        LoadFailureCase{"NotAnObject",
                        Broken,
                        {"cannot load the window module {dir}/libtovra-window.so: "
                         "{dir}/libtovra-window.so: invalid ELF header"}},
        LoadFailureCase{"NoEntryPoint",
                        [](const auto&) { return Paths{CLibrary()}; },
                        {"has no entry point: ", "undefined symbol: tovra_window_run"}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace shell
