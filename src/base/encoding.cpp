// Hex and standard base64.
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace tarv {

void hexLowerInto(std::span<const unsigned char> bytes, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}

std::string hexLower(std::span<const unsigned char> bytes) {
  std::string out(bytes.size() * 2, '0');
  hexLowerInto(bytes, out.data());
  return out;
}

std::optional<Digest> Digest::fromHex(std::string_view hex) {
  if (!isSHA256Hex(hex)) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Digest d;
  for (size_t i = 0; i < d.bytes.size(); ++i)
    d.bytes[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return d;
}

bool isSHA256Hex(std::string_view s) {
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'f'; ++c) t[c] = true;
    return t;
  }();
  if (s.size() != 64) return false;
  bool hex = true;
  for (char c : s) hex &= kLowerHex[static_cast<unsigned char>(c)];
  return hex;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? value(s[i + k]) : 0;
      if (v < 0) return std::nullopt;
      group = group << 6 | uint32_t(v);
    }
    out.push_back(uint8_t(group >> 16));
    if (pad < 2) out.push_back(uint8_t(group >> 8));
    if (pad < 1) out.push_back(uint8_t(group));
  }
  return out;
}

std::string encodeBase64(std::span<const unsigned char> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t g = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) g |= uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) g |= b[i + 2];
    out += kAlphabet[g >> 18];
    out += kAlphabet[(g >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(g >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[g & 63] : '=';
  }
  return out;
}

}  // namespace tarv
