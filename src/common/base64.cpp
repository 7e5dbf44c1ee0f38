/*
 * Converts bytes to and from base64 text with either of two alphabets, with or without '='
 * padding; the four public functions only choose alphabet and padding for the shared Encode and
 * Decode.
 */
#include "common/base64.h"

#include <array>

namespace common {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each full group of three bytes packs 24 bits, split into four 6-bit indices: bytes 0x4D 0x61
    // 0x6E give v = 0x4D616E and indices 19, 22, 5, 46.
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  // Every byte outside the alphabet, '=' included, maps to -1 and fails the decode.
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Fail(ErrBase64);
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // A lone trailing character holds only 6 bits, too few for a byte; two leftover characters give
  // one byte and three give two.
  if (data_len % 4 == 1) return Fail(ErrBase64);

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(ErrBase64);
    // Bits gather six at a time and a byte is taken from the top once eight are held; bits then
    // stays below 8, so only the low bits of acc are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(ByteView data) {
  return Encode(data, kStd, true);
}
Result<Bytes> Base64Decode(std::string_view text) {
  return Decode(text, kStd, true);
}
Result<Bytes> Base64URLDecodeRaw(std::string_view text) {
  return Decode(text, kURL, false);
}
std::string Base64URLEncodeRaw(ByteView data) {
  return Encode(data, kURL, false);
}

}  // namespace common
