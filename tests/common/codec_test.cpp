/*
 * Tests the common codecs. It checks standard Base64 both ways on RFC 4648 vectors and its
 * refusals, unpadded URL-safe Base64, and the list and hex text helpers. It also covers Excerpt's
 * cutting of long text, SHA-256 against known digests, and the layout and uniqueness of version-4
 * UUID text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/uuid.h"

namespace common {
namespace {

struct Base64Case {
  const char* plain;
  const char* encoded;
};

class Base64Test : public testing::TestWithParam<Base64Case> {};

// Each vector must encode to the exact text and decode back to the same bytes, and the empty input
// maps to empty output both ways.
TEST_P(Base64Test, RoundTripsStandardAlphabet) {
  const std::string plain = GetParam().plain;
  EXPECT_EQ(Base64Encode(AsBytes(plain)), GetParam().encoded);
  const auto decoded = Base64Decode(GetParam().encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(AsText(*decoded), plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648Vectors, Base64Test,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                         Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                         Base64Case{"foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64Test, RejectsMalformedInput) {
  // Refused inputs include missing or extra padding, a bad length, characters outside the standard
  // alphabet (among them the URL ones "-" and "_"), and padding followed by more data. Each
  // refusal must carry ErrBase64.
  for (const char* bad : {"Zg", "Zg=", "Zm9vY", "Zm9v!A==", "Z===", "====", "Zg==Zg==", "Zm-_"}) {
    const auto decoded = Base64Decode(bad);
    EXPECT_FALSE(decoded) << bad;
    // Guarded so that error() is read only on a failed result.
    if (!decoded) {
      EXPECT_TRUE(Is(decoded.error(), ErrBase64));
    }
  }
}

TEST(Base64Test, UrlRawAlphabetRefusesPadding) {
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  // The raw URL form accepts "-" and "_" and no "=". It refuses "+", "/" and a lone final
  // character, which holds only six bits and so no whole byte.
  EXPECT_EQ(Base64URLEncodeRaw(bytes), "-_-_");
  EXPECT_EQ(*Base64URLDecodeRaw("-_-_"), bytes);
  EXPECT_EQ(AsText(*Base64URLDecodeRaw("Zm8")), "fo");
  EXPECT_FALSE(Base64URLDecodeRaw("Zm8="));
  EXPECT_FALSE(Base64URLDecodeRaw("+/+/"));
  EXPECT_FALSE(Base64URLDecodeRaw("Z"));
}

TEST(TextTest, ListAndHex) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  // Hex is lower case with two digits per byte, so 0x06 keeps its leading zero.
  EXPECT_EQ(HexLower(Bytes{0x06, 0x10, 0xab, 0xff}), "0610abff");
}

TEST(TextTest, ExcerptKeepsAShortFrameAndCutsALongOne) {
  EXPECT_EQ(Excerpt(std::string(256, 'a')), std::string(256, 'a'));
  // At the default limit, 256 bytes pass untouched. A 258-byte text keeps its first 256 bytes and
  // gets "... (258 bytes)", which gives the full length. A second argument sets the limit, so
  // "abcdef" with 2 keeps "ab".
  EXPECT_EQ(Excerpt(std::string(256, 'a') + "bc"), std::string(256, 'a') + "... (258 bytes)");
  EXPECT_EQ(Excerpt("abcdef", 2), "ab... (6 bytes)");
}

// FIPS 180-2 vectors: empty, one block, and a message that spills into a second block.
TEST(DigestTest, Sha256KnownVectors) {
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(UuidTest, VersionFourTextAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    // Dashes sit at positions 8, 13, 18 and 23. Position 14 holds the version digit 4, and
    // position 19 holds the variant digit, which must be 8, 9, a or b.
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4) << id;
    for (const char c : id) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << id;
    seen.insert(id);
  }
  // All 100 generated ids must be distinct.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace common
