// SHA-256 and Ed25519 through libgcrypt, the same library on Linux and in the static Windows build.
#include "platform/crypto.h"

#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/encoding.h"

namespace tarv {

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // The pool holds the publisher's signing key; where the system refuses to lock memory
    // libgcrypt falls back to ordinary memory, and its warning would only clutter our output.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

namespace {

// Owns one S-expression.
struct Sexp {
  gcry_sexp_t p = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(p); }
};

Error gcryError(std::string_view what, gcry_error_t err) {
  return errorf("%s: %s", what, std::string(gcry_strerror(err)));
}

// libgcrypt's S-expressions hold at most 64 KiB in one element, so its own EdDSA calls cannot take
// a manifest of several megabytes as the message. Signing and verifying are therefore put together
// from its SHA-512 and its Ed25519 group operations, as RFC 8032 (5.1.6, 5.1.7) describes them.

struct Mpi {
  gcry_mpi_t p = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t m) : p(m) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(p); }
};

struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

// The curve with its base point G, group order L and field prime.
struct Curve {
  gcry_ctx_t ctx = nullptr;
  gcry_mpi_point_t g = nullptr;
  gcry_mpi_t l = nullptr, prime = nullptr;
  Curve() {
    if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) return;
    g = gcry_mpi_ec_get_point("g", ctx, 1);
    l = gcry_mpi_ec_get_mpi("n", ctx, 1);
    prime = gcry_mpi_ec_get_mpi("p", ctx, 1);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  ~Curve() {
    gcry_mpi_point_release(g);
    gcry_mpi_release(l);
    gcry_mpi_release(prime);
    gcry_ctx_release(ctx);
  }
  bool ok() const { return ctx && g && l && prime; }
};

void wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

// The integer whose little-endian bytes these are (libgcrypt reads big-endian).
gcry_mpi_t fromLittleEndian(const unsigned char* bytes, size_t n) {
  unsigned char be[64];
  for (size_t i = 0; i < n; ++i) be[i] = bytes[n - 1 - i];
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be, n, nullptr) != 0) m = nullptr;
  wipe(be, sizeof be);
  return m;
}

// 32 little-endian bytes of a non-negative integer below 2^256.
bool toLittleEndian32(gcry_mpi_t m, unsigned char out[32]) {
  unsigned char be[32];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m) != 0) return false;
  std::memset(out, 0, 32);
  for (size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  wipe(be, sizeof be);
  return true;
}

// SHA-512 of the parts read as a little-endian integer, reduced modulo L.
gcry_mpi_t hashModL(const Curve& c, std::initializer_list<std::span<const unsigned char>> parts, bool secret) {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA512, secret ? GCRY_MD_FLAG_SECURE : 0) != 0) return nullptr;
  for (auto part : parts) gcry_md_write(h, part.data(), part.size());
  gcry_mpi_t m = fromLittleEndian(gcry_md_read(h, GCRY_MD_SHA512), 64);
  gcry_md_close(h);
  if (m) gcry_mpi_mod(m, m, c.l);
  return m;
}

// The 32-byte encoding of a point: y little-endian, the low bit of x in the top bit.
bool encodePoint(const Curve& c, gcry_mpi_point_t p, unsigned char out[32]) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.p, y.p, p, c.ctx) != 0) return false;
  if (!toLittleEndian32(y.p, out)) return false;
  if (gcry_mpi_test_bit(x.p, 0)) out[31] |= 0x80;
  return true;
}

std::span<const unsigned char> bytesOf(std::span<const char> s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

Sha256::Sha256() : h_(nullptr) {
  cryptoInit();
  gcry_md_hd_t h = nullptr;
  // Opening a built-in digest fails only when the library is unusable; then nothing could be verified.
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();
  h_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

void Sha256::update(std::span<const char> data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

std::string Sha256::hexDigest() {
  auto* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
  return hexLower(std::span<const unsigned char>(d, 32));
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> out;
  std::memcpy(out.data(), gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256), out.size());
  return out;
}

std::string sha256Hex(std::span<const char> data) {
  cryptoInit();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return hexLower(d);
}

std::array<unsigned char, 32> sha256(std::span<const char> data) {
  cryptoInit();
  std::array<unsigned char, 32> d;
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
  return d;
}

Result<Hashed> copyAndHash(Reader& from, const ByteSink& to, std::span<char> buf, int64_t limit) {
  Sha256 h;
  auto n = copy(
      from,
      [&](std::span<const char> chunk) -> Result<> {
        h.update(chunk);
        return to ? to(chunk) : Result<>{};
      },
      buf, limit);
  if (!n) return fail(n.error());
  return Hashed{h.hexDigest(), *n};
}

Result<std::string> hashFile(const Path& p, const std::function<void(int64_t)>& onRead) {
  auto f = File::open(p, File::Mode::read);
  if (!f) return fail(f.error());
  constexpr int64_t kTellEvery = int64_t(1) << 20;
  int64_t total = 0, told = 0;
  ByteSink tell;
  if (onRead)
    tell = [&](std::span<const char> chunk) -> Result<> {
      total += int64_t(chunk.size());
      if (total - told >= kTellEvery) onRead(told = total);
      return {};
    };
  auto h = copyAndHash(*f, tell, scratchBuffer());
  if (!h) return fail(h.error());
  if (onRead && total != told) onRead(total);
  return std::move(h->sha256);
}

bool ed25519Verify(std::span<const unsigned char> publicKey, std::span<const char> message,
                   std::span<const unsigned char> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  cryptoInit();
  Curve c;
  if (!c.ok()) return false;
  const auto r = signature.first<32>();
  // S must be below L: no other encoding of the same scalar is accepted.
  Mpi s(fromLittleEndian(signature.data() + 32, 32));
  if (!s.p || gcry_mpi_cmp(s.p, c.l) >= 0) return false;
  Mpi encodedA(gcry_mpi_set_opaque_copy(nullptr, publicKey.data(), 256));
  Point a;
  if (gcry_mpi_ec_decode_point(a.p, encodedA.p, c.ctx) != 0) return false;
  Mpi k(hashModL(c, {r, publicKey, bytesOf(message)}, false));
  if (!k.p) return false;

  // R must equal [S]G - [k]A, compared as encodings, which also rules out a second encoding of R.
  Point sg, ka, check;
  gcry_mpi_ec_mul(sg.p, s.p, c.g, c.ctx);
  gcry_mpi_ec_mul(ka.p, k.p, a.p, c.ctx);
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0)), one(gcry_mpi_set_ui(nullptr, 1));
  if (gcry_mpi_ec_get_affine(x.p, y.p, ka.p, c.ctx) != 0) return false;
  gcry_mpi_subm(x.p, c.prime, x.p, c.prime);  // -(x, y) = (-x, y) on an Edwards curve
  gcry_mpi_point_set(ka.p, x.p, y.p, one.p);
  gcry_mpi_ec_add(check.p, sg.p, ka.p, c.ctx);
  unsigned char encoded[32];
  if (!encodePoint(c, check.p, encoded)) return false;
  return std::memcmp(encoded, r.data(), 32) == 0;
}

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const unsigned char> seed) {
  if (seed.size() != 32) return fail(errorf("ключ Ed25519 должен быть 32 байта, а не %d", seed.size()));
  cryptoInit();
  Sexp priv;
  if (auto err = gcry_sexp_build(&priv.p, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32,
                                 seed.data()))
    return fail(gcryError("ключ Ed25519", err));
  gcry_ctx_t ctx = nullptr;
  if (auto err = gcry_mpi_ec_new(&ctx, priv.p, nullptr)) return fail(gcryError("ключ Ed25519", err));
  // "q@eddsa" derives the public point from the seed and gives its 32-byte encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) return fail(Error("ключ Ed25519: открытый ключ не вычислить"));
  unsigned int bits = 0;
  const void* raw = gcry_mpi_get_opaque(q, &bits);
  Ed25519KeyPair kp{};
  bool ok = raw && bits == 256;
  if (ok) {
    std::memcpy(kp.publicKey.data(), raw, 32);
    std::memcpy(kp.seed.data(), seed.data(), 32);
  }
  gcry_mpi_release(q);
  if (!ok) return fail(Error("ключ Ed25519: открытый ключ не вычислить"));
  return kp;
}

Result<Ed25519KeyPair> ed25519Generate() {
  cryptoInit();
  std::array<unsigned char, 32> seed;
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  auto kp = ed25519FromSeed(seed);
  std::memset(seed.data(), 0, seed.size());
  return kp;
}

Result<std::array<unsigned char, 64>> ed25519Sign(const Ed25519KeyPair& key, std::span<const char> message) {
  cryptoInit();
  Curve c;
  if (!c.ok()) return fail(Error("подпись Ed25519: кривая Ed25519 недоступна в libgcrypt"));
  // The secret scalar a (clamped first half of SHA-512 of the seed) and the nonce prefix (second half).
  unsigned char h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, key.seed.data(), key.seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  Mpi a(fromLittleEndian(h, 32));
  Mpi r(hashModL(c, {std::span<const unsigned char>(h + 32, 32), bytesOf(message)}, true));
  wipe(h, sizeof h);
  if (!a.p || !r.p) return fail(Error("подпись Ed25519: ошибка libgcrypt"));

  std::array<unsigned char, 64> sig;
  Point rg;
  gcry_mpi_ec_mul(rg.p, r.p, c.g, c.ctx);
  if (!encodePoint(c, rg.p, sig.data())) return fail(Error("подпись Ed25519: ошибка libgcrypt"));
  Mpi k(hashModL(c, {std::span<const unsigned char>(sig.data(), 32), key.publicKey, bytesOf(message)}, false));
  if (!k.p) return fail(Error("подпись Ed25519: ошибка libgcrypt"));
  // S = (r + k * a) mod L
  Mpi s(gcry_mpi_snew(0));
  gcry_mpi_mulm(s.p, k.p, a.p, c.l);
  gcry_mpi_addm(s.p, s.p, r.p, c.l);
  if (!toLittleEndian32(s.p, sig.data() + 32)) return fail(Error("подпись Ed25519: ошибка libgcrypt"));
  return sig;
}

}  // namespace tarv
