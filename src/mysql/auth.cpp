/*
 * Builds the password answers for four MySQL authentication methods from the password and the
 * bytes the server sent. The two SHA methods differ only in hash and in the order of the mask's
 * inputs, so both go through one template over the digest helper. The Ed25519 signature is
 * assembled from libsodium's scalar and point operations, and the RSA path masks the password and
 * encrypts it under a PEM public key. No state is kept between calls, and failures come back as
 * values.
 */
#include "mysql/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>

namespace mysql::auth {
namespace {

// The digest of the concatenated parts; nothing when OpenSSL fails.
std::optional<std::string> digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  for (const std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return std::nullopt;
  }
  const bool done = EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1;
  std::optional<std::string> result;
  if (done) result.emplace(reinterpret_cast<const char*>(out.data()), n);
  // This buffer may hold H(password). A plain memset just before the return could be optimised
  // away; this call is not.
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

void cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }
// Accepts an absent stage, so the caller can wipe all its stages without asking which were
// reached.
void cleanse(std::optional<std::string>& s) {
  if (s) cleanse(*s);
}

// The scheme both SHA methods share: H(password) XOR mix(H(H(password))).
// H(password) alone would let anyone in, so every stage is wiped after use.
template <class Mix>
base::Result<std::string> xor_scramble(const EVP_MD* md, std::string_view password, Mix mix) {
  // An empty password is answered with an empty string, as a success and without hashing.
  if (password.empty()) return std::string();
  // A failed stage leaves the later ones absent, so a present mask proves that stage1 is there to
  // dereference.
  std::optional<std::string> stage1 = digest(md, {password});
  std::optional<std::string> stage2 = stage1 ? digest(md, {*stage1}) : std::nullopt;
  std::optional<std::string> mask = stage2 ? mix(*stage2) : std::nullopt;
  // A digest of another length than the method's would make another answer.
  const bool whole = mask && stage1->size() == static_cast<std::size_t>(EVP_MD_get_size(md)) &&
                     stage1->size() == mask->size();
  std::string out;
  if (whole) {
    out = *stage1;
    // XOR undoes itself: a stage1 byte 0x5A under mask byte 0x0F is sent as 0x55, and a server
    // that can compute the mask turns 0x55 back into 0x5A.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ (*mask)[i]);
  }
  // Wiped before the outcome is checked, so the failure path leaves nothing behind either.
  cleanse(stage1);
  cleanse(stage2);
  cleanse(mask);
  if (!whole) return base::fail("the password could not be hashed");
  return out;
}

}  // namespace

base::Result<std::string> native_password(std::string_view password, std::string_view scramble) {
  // The scramble goes in before stage2 here, the reverse of the SHA-256 method; swapping them
  // gives an answer the server rejects.
  return xor_scramble(EVP_sha1(), password,
                      [&](const std::string& stage2) { return digest(EVP_sha1(), {scramble, stage2}); });
}

base::Result<std::string> caching_sha2_password(std::string_view password, std::string_view scramble) {
  return xor_scramble(EVP_sha256(), password,
                      [&](const std::string& stage2) { return digest(EVP_sha256(), {stage2, scramble}); });
}

base::Result<std::string> ed25519_signature(std::string_view password, std::string_view nonce) {
  // Returns 1 when the library is already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return base::fail("the Ed25519 library cannot start");
  const auto* pw = reinterpret_cast<const unsigned char*>(password.data());
  const auto* m = reinterpret_cast<const unsigned char*>(nonce.data());

  // The whole password hashed, clamped as Ed25519 clamps its secret scalar.
  unsigned char az[crypto_hash_sha512_BYTES];
  // The 64 bytes serve two ends: the first 32 become the secret scalar, the last 32 seed the
  // signature's nonce.
  crypto_hash_sha512(az, pw, password.size());
  // With both bytes at 0xFF, byte 0 becomes 0xF8 and byte 31 becomes 0x3F, then 0x7F.
  az[0] &= 248;
  az[31] &= 63;
  az[31] |= 64;
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  // The reduction takes 64 little-endian bytes, so the zeroed upper half leaves the scalar's value
  // unchanged.
  std::copy(az, az + 32, wide);
  unsigned char a[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(a, wide);

  unsigned char signature[64];
  unsigned char* r_point = signature;
  unsigned char* s = signature + 32;
  unsigned char public_key[crypto_core_ed25519_BYTES];
  unsigned char r_wide[crypto_hash_sha512_BYTES], r[crypto_core_ed25519_SCALARBYTES];
  unsigned char h_wide[crypto_hash_sha512_BYTES], h[crypto_core_ed25519_SCALARBYTES];
  unsigned char ha[crypto_core_ed25519_SCALARBYTES];

  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // r comes from the secret half and the message, not from a random source, so the same password
  // and nonce give the same signature.
  crypto_hash_sha512_update(&state, az + 32, 32);
  crypto_hash_sha512_update(&state, m, nonce.size());
  crypto_hash_sha512_final(&state, r_wide);
  crypto_core_ed25519_scalar_reduce(r, r_wide);

  // The noclamp variants are required: a is already clamped and reduced, and r must be used as it
  // is, or s would not match the points.
  const bool made = crypto_scalarmult_ed25519_base_noclamp(public_key, a) == 0 &&
                    crypto_scalarmult_ed25519_base_noclamp(r_point, r) == 0;
  if (made) {
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r_point, 32);
    crypto_hash_sha512_update(&state, public_key, sizeof public_key);
    crypto_hash_sha512_update(&state, m, nonce.size());
    crypto_hash_sha512_final(&state, h_wide);
    crypto_core_ed25519_scalar_reduce(h, h_wide);
    // s = h·a + r modulo the group order, written straight into the signature's second half;
    // r_point already filled the first.
    crypto_core_ed25519_scalar_mul(ha, h, a);
    crypto_core_ed25519_scalar_add(s, ha, r);
  }
  std::string out(reinterpret_cast<const char*>(signature), sizeof signature);
  // Each of these gives the key away, or the nonce that would.
  sodium_memzero(az, sizeof az);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(a, sizeof a);
  sodium_memzero(r_wide, sizeof r_wide);
  sodium_memzero(r, sizeof r);
  sodium_memzero(ha, sizeof ha);
  sodium_memzero(&state, sizeof state);
  if (!made) return base::fail("the Ed25519 signature could not be made");
  return out;
}

std::expected<std::string, RsaFault> rsa_encrypted_password(std::string_view password, std::string_view scramble,
                                                            std::string_view public_key_pem) {
  EVP_PKEY* raw_key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw_key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(public_key_pem.data());
  std::size_t length = public_key_pem.size();
  // The decoder stores the key through raw_key, so it can pass to an owning pointer only after
  // this call; freeing null is harmless.
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || raw_key == nullptr) {
    EVP_PKEY_free(raw_key);
    return std::unexpected(RsaFault::UnreadableKey);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);
  // An empty scramble is refused here because the masking below takes an index modulo its size.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1 || scramble.empty()) return std::unexpected(RsaFault::UnreadableKey);

  // OAEP with SHA-1 takes at most the key's size less 42 bytes.
  const int key_size = EVP_PKEY_get_size(key.get());
  // A 2048-bit key has 256 bytes, leaving 214: a password of 213 plus its terminating zero.
  // Testing key_size first keeps the unsigned subtraction from wrapping.
  if (key_size < 42 || password.size() + 1 > static_cast<std::size_t>(key_size) - 42) {
    return std::unexpected(RsaFault::TooLong);
  }
  std::string plain(password);
  // The terminator is added before the XOR so that it is masked too. The scramble repeats: with 20
  // bytes, plain[20] meets scramble[0].
  plain.push_back('\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ scramble[i % scramble.size()]);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(static_cast<std::size_t>(key_size), '\0');
  // Carries the buffer's capacity into the encryption and the length written out of it, which the
  // final resize uses.
  std::size_t out_length = out.size();
  const bool encrypted = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                         EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_length,
                                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
  cleanse(plain);
  if (!encrypted) return std::unexpected(RsaFault::Failed);
  out.resize(out_length);
  return out;
}

}  // namespace mysql::auth
