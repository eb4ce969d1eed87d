// SHA-256 and Ed25519 (libgcrypt on both platforms).
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/reader.h"

namespace tarv {

// Call once before threads start; safe to call again.
void cryptoInit();

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> data);
  // 64 lowercase hex digits; the object must not be updated afterwards.
  std::string hexDigest();
  // The same digest as 32 bytes, under the same condition.
  std::array<unsigned char, 32> digest();

 private:
  void* h_;
};

std::string sha256Hex(std::span<const char> data);
std::array<unsigned char, 32> sha256(std::span<const char> data);

// What went through copyAndHash: its SHA-256 (64 lowercase hex digits) and its length.
struct Hashed {
  std::string sha256;
  int64_t size = 0;
};
// copy() that hashes every chunk on its way to to (which may be empty: hashing only).
Result<Hashed> copyAndHash(Reader& from, const ByteSink& to, std::span<char> buf, int64_t limit = kNoLimit);
// The SHA-256 of a file's content; onRead, when given, learns the bytes read so far after each MiB and at the end.
Result<std::string> hashFile(const Path& p, const std::function<void(int64_t)>& onRead = {});

// Plain Ed25519 (RFC 8032): 32-byte public key, 64-byte signature.
bool ed25519Verify(std::span<const unsigned char> publicKey, std::span<const char> message,
                   std::span<const unsigned char> signature);

struct Ed25519KeyPair {
  std::array<unsigned char, 32> seed;  // the private key
  std::array<unsigned char, 32> publicKey;
};
Result<Ed25519KeyPair> ed25519Generate();
Result<Ed25519KeyPair> ed25519FromSeed(std::span<const unsigned char> seed);
Result<std::array<unsigned char, 64>> ed25519Sign(const Ed25519KeyPair& key, std::span<const char> message);

}  // namespace tarv
