// SHA-256 and Ed25519 against published test vectors.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"

namespace tarv {
namespace {

// Two hex digits make one byte, so "af82" gives 175 and 130. The bound i + 1 < h.size() means an
// empty string gives an empty vector, and a last digit without a partner is dropped rather than
// read past the end.
std::vector<unsigned char> unhex(std::string_view h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A view, not a copy: the vector must outlive the span and must not be resized while the span is
// in use. The cast is needed because the bytes are held as unsigned char while the messages are
// passed as spans of char.
std::span<const char> chars(const std::vector<unsigned char>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Also takes a std::string, through its implicit conversion to string_view. As above, the result
// points into the caller's text.
std::span<const char> chars(std::string_view s) { return {s.data(), s.size()}; }

// RFC 8032, section 7.1. The SHA(abc) message is the SHA-512 of "abc".
struct Vector {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  const char* seed;
  // Compared as text with what hexLower returns, so the digits must be in lower case. The same
  // holds for the signature.
  const char* publicKey;
  const char* message;
  const char* signature;
};

// The order matters to tests further down that pick entries by index: entry 0 must keep its empty
// message, and entry 2 supplies the signature for the scalar test.
const Vector kVectors[] = {
    {"Test1Empty", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"Test2OneByte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"Test3TwoBytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"Test1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb"
     "1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c94"
     "1efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a5"
     "79116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd7"
     "5499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8a"
     "c70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a"
     "8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c"
     "65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917a"
     "f48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d12"
     "55dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f"
     "3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847d"
     "d988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82ae"
     "bfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451"
     "649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d"
     "5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e"
     "2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc3"
     "07ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db"
     "2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840"
     "b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6a"
     "c00a9704a188a03"},
    {"TestShaAbc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

class Rfc8032 : public testing::TestWithParam<Vector> {};

// Ed25519 signing is deterministic, with no random input, so the signature can be compared with
// the published one byte for byte and not merely verified. The ASSERTs end the test before a
// failed result would be dereferenced.
TEST_P(Rfc8032, DerivesKeySignsAndVerifies) {
  const Vector& v = GetParam();
  auto seed = unhex(v.seed), pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
  ASSERT_EQ(sig.size(), 64u);

  auto kp = ed25519FromSeed(seed);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(hexLower(kp->publicKey), v.publicKey);

  auto made = ed25519Sign(*kp, chars(msg));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(hexLower(*made), v.signature);

  EXPECT_TRUE(ed25519Verify(pub, chars(msg), sig));
}

TEST_P(Rfc8032, RejectsAnyChangedByte) {
  const Vector& v = GetParam();
  auto pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
  // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so these are the first and
  // last byte of both halves.
  for (size_t i : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(pub, chars(msg), bad)) << "signature byte " << i;
  }
  auto badKey = pub;
  badKey[5] ^= 0x40;
  EXPECT_FALSE(ed25519Verify(badKey, chars(msg), sig));
  // An added zero byte must count as part of the message. For the vector with the empty message
  // this tries a one-byte message.
  auto longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(ed25519Verify(pub, chars(longer), sig));
  // back() on an empty vector is undefined, and Test1Empty has no message byte to change.
  if (!msg.empty()) {
    auto changed = msg;
    changed.back() ^= 0x80;
    EXPECT_FALSE(ed25519Verify(pub, chars(changed), sig));
  }
}

// Runs both Rfc8032 tests for each vector. The lambda puts the vector's name in the test name,
// where gtest would otherwise put its index.
INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& i) { return std::string(i.param.name); });

// Messages far beyond the 64 KiB that one libgcrypt S-expression element can hold. The signature was
// made by another implementation (OpenSSL) from the seed 01 02 ... 20.
TEST(Ed25519, LongMessageKnownAnswer) {
  std::string msg;
  // The pinned signature below depends on these exact bytes. 7 and 251 have no common factor, so
  // the pattern repeats every 251 bytes, which does not line up with blocks sized in powers of
  // two.
  for (size_t i = 0; i < 100000; ++i) msg += char(i * 7 % 251);
  std::vector<unsigned char> seed;
  for (int i = 1; i <= 32; ++i) seed.push_back(static_cast<unsigned char>(i));
  auto kp = ed25519FromSeed(seed);
  ASSERT_TRUE(kp);
  const char* want =
      "bc033cc3f489f2db6293e8955832d4f25156bcc1de43de9fd7cfdd47a84a237678a4d5387fa3cc3faac083834c5e79df869bf26d814a5267"
      "59c0ef94fbfc460a";
  auto sig = ed25519Sign(*kp, chars(msg));
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(hexLower(*sig), want);
  EXPECT_TRUE(ed25519Verify(kp->publicKey, chars(msg), unhex(want)));
  // Index 99999 lies beyond the first 65536 bytes, so a check that covered just the start of the
  // message would miss this change. The second XOR with 1 puts the byte back.
  msg[99999] ^= 1;
  EXPECT_FALSE(ed25519Verify(kp->publicKey, chars(msg), unhex(want)));
  msg[99999] ^= 1;
  // The first 64 KiB alone are not what was signed.
  EXPECT_FALSE(ed25519Verify(kp->publicKey, chars(std::string_view(msg).substr(0, 65536)), unhex(want)));

  // A fresh key has no signature known beforehand, so the 8 MiB case is a round trip: sign,
  // verify, then change one byte in the middle and expect a refusal.
  auto big = ed25519Generate();
  ASSERT_TRUE(big);
  std::string eight(8 << 20, 'm');
  auto bigSig = ed25519Sign(*big, chars(eight));
  ASSERT_TRUE(bigSig);
  EXPECT_TRUE(ed25519Verify(big->publicKey, chars(eight), *bigSig));
  eight[4 << 20] = 'n';
  EXPECT_FALSE(ed25519Verify(big->publicKey, chars(eight), *bigSig));
}

// S + L is the same scalar under another encoding; only the one below L is accepted.
TEST(Ed25519, ScalarMustBeBelowGroupOrder) {
  const Vector& v = kVectors[2];
  auto pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
  ASSERT_TRUE(ed25519Verify(pub, chars(msg), sig));
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto bumped = sig;
  unsigned carry = 0;
  // Adds L to S, which starts at byte 32, from the lowest byte up. For this vector the first step
  // is 0x18 + 0xed = 0x105: 0x05 is stored and 1 is carried into the next byte.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = unsigned(bumped[32 + i]) + order[i] + carry;
    bumped[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so the sum always fits in 32 bytes. Here the top byte
  // becomes 0x0a + 0x10 = 0x1a. A carry out would mean that the bytes no longer hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519Verify(pub, chars(msg), bumped));
  // The top bits of S set.
  auto high = sig;
  // A scalar below L is also below 2^253, so the upper three bits of its last byte are zero.
  // Setting them turns 0x0a into 0xea.
  high[63] |= 0xe0;
  EXPECT_FALSE(ed25519Verify(pub, chars(msg), high));
}

TEST(Ed25519, WrongSizesNeverVerify) {
  // This vector signs the empty message, so key, signature and the {} passed as message belong
  // together, and the length alone is wrong in the first three checks.
  auto pub = unhex(kVectors[0].publicKey), sig = unhex(kVectors[0].signature);
  std::vector<unsigned char> shortKey(pub.begin(), pub.end() - 1);
  std::vector<unsigned char> shortSig(sig.begin(), sig.end() - 1);
  auto longSig = sig;
  // The first 64 bytes are still the valid signature, so a verifier that ignored the extra byte
  // would accept it.
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(shortKey, {}, sig));
  EXPECT_FALSE(ed25519Verify(pub, {}, shortSig));
  EXPECT_FALSE(ed25519Verify(pub, {}, longSig));
  // The length is right here, so the refusal has to come from the contents.
  EXPECT_FALSE(ed25519Verify(pub, {}, std::vector<unsigned char>(64, 0)));
  // The shortened key serves merely as 31 bytes of input, one fewer than a seed needs.
  EXPECT_FALSE(ed25519FromSeed(shortKey));
}

TEST(Ed25519, GeneratedKeysDifferAndWork) {
  auto a = ed25519Generate(), b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_NE(a->publicKey, b->publicKey);
  // The public key is the one the seed determines.
  auto again = ed25519FromSeed(a->seed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey, a->publicKey);

  std::string msg = "{\"format\":1}";
  auto sig = ed25519Sign(*a, chars(msg));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(a->publicKey, chars(msg), *sig));
  // The signature is good, but under the other key.
  EXPECT_FALSE(ed25519Verify(b->publicKey, chars(msg), *sig));
}

// Each input is hashed four ways: in one call and through a Sha256 object, both as hex text and as
// raw bytes. The 56-byte string is a padding edge case: with the 9 bytes that SHA-256 adds at
// least, it no longer fits one 64-byte block.
TEST(Sha256, KnownStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(chars(c.in)), c.want) << c.in.size() << " bytes";
    EXPECT_EQ(hexLower(sha256(chars(c.in))), c.want) << c.in.size() << " bytes";
    Sha256 h;
    h.update(chars(c.in));
    EXPECT_EQ(h.hexDigest(), c.want);
    // A second object, so that the test does not rely on reading two digests from one.
    Sha256 raw;
    raw.update(chars(c.in));
    EXPECT_EQ(hexLower(raw.digest()), c.want);
  }
}

TEST(Sha256, UpdatesInChunksMatchOneShot) {
  std::string data;
  // Without i >> 7 the data would repeat every 256 bytes, and blocks hashed in the wrong order
  // could go unnoticed. With it, byte 0 is 0 but byte 256 is 2.
  for (int i = 0; i < 300000; ++i) data += char(i * 131 + (i >> 7));
  const std::string whole = sha256Hex(chars(data));
  // Chunk sizes that cross the 64-byte block boundary in different places, and empty updates.
  for (size_t chunk : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), size_t(1) << 20}) {
    Sha256 h;
    h.update({});
    // substr shortens the last piece: with chunks of 65 it has 25 bytes. The 1 MiB chunk is larger
    // than the data, so all 300000 bytes go in with one update.
    for (size_t off = 0; off < data.size(); off += chunk) h.update(chars(std::string_view(data).substr(off, chunk)));
    EXPECT_EQ(h.hexDigest(), whole) << "chunk " << chunk;
  }
  // A million 'a' fed in uneven pieces.
  Sha256 h;
  std::string a(1000000, 'a');
  // The sizes run 1, 4, 13, 40, 121 and so on, and stay between 1 and 10007, so the loop always
  // advances. off must move by the old n before n changes, or bytes would be skipped.
  for (size_t off = 0, n = 1; off < a.size(); off += n, n = n * 3 % 10007 + 1)
    h.update(chars(std::string_view(a).substr(off, n)));
  EXPECT_EQ(h.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tarv
