#include "app/pin_link.h"

#include <algorithm>
#include <optional>

namespace app {
namespace {

// ASCII-only folding: bytes outside A-Z, non-ASCII ones included, stay as they are.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding of one query value; nullopt when an escape is broken.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: in "a%4" the '%' at 1 gives 3 >= 3 and fails, while
    // "%41" passes this check.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Any decoded byte is accepted here; the character check in ParsePINLink rejects what a PIN
    // may not hold. A '+' is kept as it is, not turned into a space.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

common::Error Invalid(std::string_view reason) {
  return common::Errorf("invalid PIN link: {}", reason);
}

}  // namespace

bool LooksLikeLink(std::string_view arg) {
  const auto colon = arg.find(':');
  // The scheme must be non-empty and start with a letter, so ":x" and "1a:x" are not links.
  // "C:\dir" is one, and ParsePINLink then refuses it.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(arg[0])) return false;
  return std::all_of(arg.begin(), arg.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

common::Result<std::string> ParsePINLink(std::string_view link) {
  const auto colon = link.find(':');
  if (!LooksLikeLink(link) || !EqualFold(link.substr(0, colon), kPINLinkScheme)) {
    return common::Fail(Invalid(fmt::format("the link must start with \"{}://\"", kPINLinkScheme)));
  }
  std::string_view rest = link.substr(colon + 1);
  // The fragment is cut before the "//" check, so a '#' anywhere, even inside the pin value, ends
  // the link there.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.starts_with("//")) {
    return common::Fail(Invalid(fmt::format("the link must start with \"{}://\"", kPINLinkScheme)));
  }
  rest.remove_prefix(2);
  const auto query_start = rest.find('?');
  std::string_view where = rest.substr(0, query_start);
  // One trailing slash is allowed: "connect/?pin=1" is accepted like "connect?pin=1".
  if (where.ends_with('/')) where.remove_suffix(1);
  if (!EqualFold(where, "connect")) {
    return common::Fail(
        Invalid(fmt::format("the only form is \"{}://connect?pin=PIN\"", kPINLinkScheme)));
  }
  if (query_start == std::string_view::npos) return common::Fail(Invalid("it holds no pin"));

  std::optional<std::string> pin;
  std::string_view query = rest.substr(query_start + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Parameters a later version may add are ignored; only the pin matters here.
    if (!EqualFold(pair.substr(0, eq), "pin")) continue;
    if (pin) return common::Fail(Invalid("it holds more than one pin"));
    // A bare "pin" with no '=' gives an empty value, which is refused further down as an empty
    // PIN.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return common::Fail(Invalid("the pin is not properly escaped"));
    pin = std::move(*value);
  }
  if (!pin) return common::Fail(Invalid("it holds no pin"));
  const bool valid = !pin->empty() && pin->size() <= kMaxPINLength &&
                     std::all_of(pin->begin(), pin->end(),
                                 [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; });
  if (!valid) {
    return common::Fail(
        Invalid(fmt::format("the pin must be 1 to {} letters, digits or hyphens", kMaxPINLength)));
  }
  return *pin;
}

}  // namespace app
