/*
 * Generates RSA keys with OpenSSL 3, writes the public half as PEM and decrypts OAEP ciphertext
 * with the private half, so that a test can play the server's side of a password exchange.
 */
#pragma once
// An RSA key pair made for a test: its public half as a server sends it
// (PEM), and decryption with the private half to see what a client sent.

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>

namespace test_rsa {

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  // The structure name is passed on to OpenSSL and selects the PEM form; an empty string means
  // that encoding failed.
  std::string pem(const char* structure) const {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
    // Starting from null makes the encoder allocate the buffer, hence the OPENSSL_free after
    // copying.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) return {};
    std::string out(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(data);
    return out;
  }
  std::string decrypt(std::string_view cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // 512 bytes is the modulus size of a 4096-bit key, the largest that fits.
    std::string out(512, '\0');
    std::size_t n = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) != 1) {
      // Returned in place of an exception, so a comparison in the test fails with a readable
      // value.
      return "<no decryption>";
    }
    // n now holds the plaintext's real length.
    out.resize(n);
    return out;
  }
};

inline KeyPair key(unsigned bits) {
  KeyPair pair;
  pair.key.reset(EVP_RSA_gen(bits));
  return pair;
}

}  // namespace test_rsa
