#include "app/countries.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace app {
namespace {

// The regional indicator pair for two capital letters, spelled out in UTF-8.
std::string Flag(char a, char b) {
  std::string out;
  for (const char letter : {a, b}) {
    const unsigned rune = 0x1F1E6 + static_cast<unsigned>(letter - 'A');
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
  return out;
}

struct CountryCase {
  std::string code;
  std::string name;
  std::string flag;
};

void PrintTo(const CountryCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.code);
}

class CountryTest : public testing::TestWithParam<CountryCase> {};

TEST_P(CountryTest, NameAndFlag) {
  EXPECT_EQ(GetCountryName(GetParam().code), GetParam().name);
  EXPECT_EQ(GetCountryEmoji(GetParam().code), GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CountryTest,
    testing::Values(
        CountryCase{"de", "Germany", Flag('D', 'E')}, CountryCase{"DE", "Germany", Flag('D', 'E')},
        CountryCase{"dE", "Germany", Flag('D', 'E')},
        CountryCase{"uk", "uk", Flag('U', 'K')},  // GB is the code, UK is not
        CountryCase{"xk", "xk", Flag('X', 'K')}, CountryCase{"XX", "XX", Flag('X', 'X')},
        CountryCase{"gb", "United Kingdom", Flag('G', 'B')},
        CountryCase{"ax", "Åland Islands", Flag('A', 'X')},
        CountryCase{"ci", "Côte d'Ivoire", Flag('C', 'I')}, CountryCase{"D1", "D1", ""},
        CountryCase{"deu", "deu", ""}, CountryCase{" de", " de", ""}, CountryCase{"de ", "de ", ""},
        CountryCase{"", "", ""}, CountryCase{"d", "d", ""}, CountryCase{"-_", "-_", ""},
        // Two bytes, one letter: "é" upper-cases to two bytes that are not A-Z, dotless i and
        // long s upper-case to the single bytes "I" and "S".
        CountryCase{"\u00e9", "\u00e9", ""}, CountryCase{"\u0131", "\u0131", ""},
        CountryCase{"\u017f", "\u017f", ""},
        // Letters that upper-case to A-Z name a country; the flag needs two bytes.
        CountryCase{"\u0131t", "Italy", ""}, CountryCase{"\u017fe", "Sweden", ""},
        CountryCase{"\u00df", "\u00df", ""},    // sharp s has no single capital
        CountryCase{"\u212aE", "\u212aE", ""},  // Kelvin sign is not K
        CountryCase{std::string("\xff\xfe", 2), std::string("\xff\xfe", 2), ""},
        CountryCase{std::string("d\0", 2), std::string("d\0", 2), ""}),
    [](const testing::TestParamInfo<CountryCase>& param) {
      // Test names allow only letters, digits and underscores.
      std::string name = "Case" + std::to_string(param.index) + "_";
      for (const char ch : param.param.code) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
          name += ch;
        }
      }
      return name;
    });

TEST(CountryTableTest, EveryISOCodeOnceInCapitals) {
  const auto table = CountryTable();
  ASSERT_EQ(table.size(), 249u);
  std::set<std::string_view> codes;
  for (const Country& c : table) {
    ASSERT_EQ(c.Code.size(), 2u);
    EXPECT_TRUE(c.Code[0] >= 'A' && c.Code[0] <= 'Z' && c.Code[1] >= 'A' && c.Code[1] <= 'Z')
        << c.Code;
    EXPECT_FALSE(c.Name.empty()) << c.Code;
    codes.insert(c.Code);
    // Every row is reachable in any letter case and flags without consulting the table.
    std::string lower{static_cast<char>(c.Code[0] + 32), static_cast<char>(c.Code[1] + 32)};
    EXPECT_EQ(GetCountryName(lower), c.Name);
    EXPECT_EQ(GetCountryEmoji(lower), Flag(c.Code[0], c.Code[1]));
  }
  EXPECT_EQ(codes.size(), 249u);
  EXPECT_EQ(table.front().Code, "AF");
  EXPECT_EQ(table.back().Code, "ZW");
}

TEST(CountryTableTest, ShortFormsAndUnusualNames) {
  for (const auto& [code, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"BO", "Bolivia"},
           {"KP", "North Korea"},
           {"KR", "South Korea"},
           {"RU", "Russia"},
           {"SY", "Syria"},
           {"TW", "Taiwan"},
           {"US", "United States"},
           {"VN", "Vietnam"},
           {"BQ", "Bonaire, Sint Eustatius and Saba"},
           {"CD", "Congo (the Democratic Republic of the)"},
           {"CW", "Cura\u00e7ao"},
           {"RE", "R\u00e9union"},
           {"BL", "Saint Barth\u00e9lemy"},
           {"VI", "Virgin Islands (U.S.)"},
           {"SS", "South Sudan"},
           {"XK", "XK"}}) {
    EXPECT_EQ(GetCountryName(code), name);
  }
}

}  // namespace
}  // namespace app
