/*
 * Checks how request paths map to assets and file extensions to content types, first on a small
 * two-entry table and then on the table built into the program. FindAsset is expected to drop a
 * query or fragment and to send "/" and "" to "/index.html", while it refuses dot-dot segments,
 * paths without a leading slash and paths that differ only in letter case. ContentType is expected
 * to match extensions without regard to case and to fall back to application/octet-stream.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <array>

namespace shell {
namespace {

// Each entry is path, quoted ETag and body; "/index.html" is the entry that "/" and "" are
// expected to resolve to.
constexpr std::array<Asset, 2> kSample{{
    {"/assets/app.js", "\"a\"", "console.log(1)"},
    {"/index.html", "\"i\"", "<html></html>"},
}};

struct FindCase {
  std::string request;
  std::string want;  // empty: nothing found
};

class FindAssetTest : public testing::TestWithParam<FindCase> {};

// An empty want stands for "no match", so the test expects a null pointer; otherwise the match is
// checked by its path.
TEST_P(FindAssetTest, MapsRequestPaths) {
  const Asset* found = FindAsset(kSample, GetParam().request);
  if (GetParam().want.empty()) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, GetParam().want);
  }
}

// Matching is exact after the query or fragment is cut: "/assets/../index.html" is not normalised
// into "/index.html", and "/ASSETS/app.js" misses "/assets/app.js".
INSTANTIATE_TEST_SUITE_P(
    Paths, FindAssetTest,
    testing::Values(FindCase{"/", "/index.html"}, FindCase{"", "/index.html"},
                    FindCase{"/?key=abc", "/index.html"}, FindCase{"/#/settings", "/index.html"},
                    FindCase{"/assets/app.js?v=2", "/assets/app.js"},
                    FindCase{"/assets/../index.html", ""}, FindCase{"/../../etc/passwd", ""},
                    FindCase{"index.html", ""}, FindCase{"/assets/missing.js", ""},
                    FindCase{"/ASSETS/app.js", ""}));

struct TypeCase {
  std::string path;
  std::string want;
};

class ContentTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentTypeTest, ByExtension) {
  EXPECT_EQ(ContentType(GetParam().path), GetParam().want);
}

// ".CSS" still gives text/css, and "/dir.v2/file" has no extension because the only dot is in a
// folder name.
INSTANTIATE_TEST_SUITE_P(
    Extensions, ContentTypeTest,
    testing::Values(TypeCase{"/index.html", "text/html; charset=utf-8"},
                    TypeCase{"/assets/index-1a.js", "text/javascript; charset=utf-8"},
                    TypeCase{"/assets/index-1a.CSS", "text/css; charset=utf-8"},
                    TypeCase{"/assets/inter-latin.woff2", "font/woff2"},
                    TypeCase{"/flags/4x3/de.svg", "image/svg+xml"},
                    TypeCase{"/favicon.ico", "image/x-icon"},
                    TypeCase{"/LICENSE", "application/octet-stream"},
                    TypeCase{"/dir.v2/file", "application/octet-stream"}));

// On the real table, "/" must reach a page containing "<html" whose ETag is at least three
// characters wrapped in double quotes. Each asset must be found at its own address by its own
// path, so two entries that shared a path would fail here.
TEST(EmbeddedAssetsTest, HoldTheInterfaceEntryPoint) {
  const Asset* index = FindAsset(EmbeddedAssets(), "/");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_GE(index->etag.size(), 3u);
  EXPECT_EQ(index->etag.front(), '"');
  EXPECT_EQ(index->etag.back(), '"');
  for (const Asset& asset : EmbeddedAssets()) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    EXPECT_EQ(FindAsset(EmbeddedAssets(), asset.path), &asset) << asset.path;
  }
}

}  // namespace
}  // namespace shell
