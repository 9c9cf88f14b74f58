/*
 * Encodes and decodes both Base64 alphabets through two templates that take the result container
 * as a parameter, so plain and wiping results share the same code. The public functions choose the
 * container, the alphabet and the padding rule. Decoding first works out from the length and the
 * trailing "=" how many symbols carry data, then turns them into bytes through a small bit buffer,
 * and finally checks the bits left over. A refusal at any step gives nothing instead of a partial
 * result.
 */
#include "common/base64.hpp"

#include <array>

namespace ovrim::common {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Alphabet { kStandard, kUrl };
enum class Padding { kRequired, kOptional };

template <class Out>
Out encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  Out out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, or "Zm9v".
    const unsigned v = static_cast<unsigned>(in[i]) << 16 | in[i + 1] << 8 | in[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits. A single "f" gives 25 and 32, so "Zg"; these zero bits are
  // what canonical decoding later insists on.
  const unsigned v = static_cast<unsigned>(in[i]) << 16 | (rest == 2 ? in[i + 1] << 8 : 0u);
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

int symbol_value(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::kStandard) return c == '+' ? 62 : c == '/' ? 63 : -1;
  return c == '-' ? 62 : c == '_' ? 63 : -1;
}

// Number of symbols before the padding, or -1 when the padding is not where the encoder puts it.
std::ptrdiff_t data_length(std::string_view text, Padding padding) {
  // At most two "=" are removed. "====" therefore leaves two data symbols, both "=", which
  // symbol_value refuses.
  std::size_t n = text.size();
  std::size_t pads = 0;
  while (pads < 2 && n > 0 && text[n - 1] == '=') {
    --n;
    ++pads;
  }
  if (pads == 0 && padding == Padding::kOptional) {
    // A single symbol left over holds 6 bits, too few for a byte, so no encoder output has that
    // length.
    return n % 4 == 1 ? -1 : static_cast<std::ptrdiff_t>(n);
  }
  if (text.size() % 4 != 0) return -1;
  if ((pads == 1 && n % 4 != 3) || (pads == 2 && n % 4 != 2)) return -1;
  return static_cast<std::ptrdiff_t>(n);
}

template <class Out>
std::optional<Out> decode(std::string_view text, Alphabet alphabet, Padding padding,
                          Base64Bits bits) {
  const std::ptrdiff_t length = data_length(text, padding);
  if (length < 0) return std::nullopt;
  Out out;
  out.reserve(static_cast<std::size_t>(length) * 3 / 4);
  unsigned buffer = 0;
  int buffered_bits = 0;
  for (std::ptrdiff_t i = 0; i < length; ++i) {
    const int v = symbol_value(text[static_cast<std::size_t>(i)], alphabet);
    if (v < 0) return std::nullopt;  // also a "=" before the end
    // At most 12 bits are pending after a symbol is added. The mask drops older ones, and the cast
    // to a byte below cuts off bits already written.
    buffer = (buffer << 6 | static_cast<unsigned>(v)) & 0xfffu;
    buffered_bits += 6;
    if (buffered_bits >= 8) {
      buffered_bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> buffered_bits));
    }
  }
  // Four bits remain after a final pair of symbols and two after a final three. In "Zh==" the "h"
  // is 33, whose low four bits are 0001, so the canonical mode refuses it.
  const unsigned unused = buffer & ((1u << buffered_bits) - 1);
  if (bits == Base64Bits::kCanonical && unused != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode<std::string>(bytes, kStandardAlphabet, true);
}

WipingString base64_encode_secret(std::span<const std::uint8_t> bytes) {
  return encode<WipingString>(bytes, kStandardAlphabet, true);
}

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes) {
  return encode<std::string>(bytes, kUrlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Bits bits) {
  return decode<std::vector<std::uint8_t>>(text, Alphabet::kStandard, Padding::kRequired, bits);
}

// The decoded bytes are built directly in the SecretBytes, without passing through an ordinary
// vector.
std::optional<SecretBytes> base64_decode_secret(std::string_view text, Base64Bits bits) {
  return decode<SecretBytes>(text, Alphabet::kStandard, Padding::kRequired, bits);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text, Base64Bits bits) {
  return decode<std::vector<std::uint8_t>>(text, Alphabet::kUrl, Padding::kOptional, bits);
}

std::optional<SecretBytes> base64url_decode_secret(std::string_view text, Base64Bits bits) {
  return decode<SecretBytes>(text, Alphabet::kUrl, Padding::kOptional, bits);
}

}  // namespace ovrim::common
