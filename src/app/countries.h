#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

struct Country {
  std::string_view Code;  // ISO 3166-1 alpha-2, capitals
  std::string_view Name;  // English short name
};

// The 249 countries, in the order the program lists them.
std::span<const Country> CountryTable();

// The English name for a country code in any letter case; the argument exactly as given when
// it is not a code of the table.
std::string GetCountryName(std::string_view code);

// The flag of a two-letter code as a pair of regional indicator symbols; empty unless the
// argument is exactly two bytes that upper-case to A-Z. Any two letters give a pair.
std::string GetCountryEmoji(std::string_view code);

}  // namespace app
