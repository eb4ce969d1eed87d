// Hex and standard base64.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv {

std::string hexLower(std::span<const unsigned char> bytes);
// The same into out, which has room for twice the bytes.
void hexLowerInto(std::span<const unsigned char> bytes, char* out);
// True for exactly 64 lowercase hexadecimal digits.
bool isSHA256Hex(std::string_view s);
// A SHA-256 digest as its 32 bytes: half the room of its hex text, compared in one go.
struct Digest {
  std::array<unsigned char, 32> bytes{};

  // The digest that 64 lowercase hexadecimal digits spell, or none.
  static std::optional<Digest> fromHex(std::string_view hex);
  std::string hex() const { return hexLower(bytes); }
  // Whether hex spells this digest.
  bool matches(std::string_view hex) const { return fromHex(hex) == *this; }
  bool operator==(const Digest&) const = default;
};

// Standard base64 with required padding; CR and LF are skipped, leftover bits of the last group ignored.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view s);
std::string encodeBase64(std::span<const unsigned char> bytes);

}  // namespace tarv
