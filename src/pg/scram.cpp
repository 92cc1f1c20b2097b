/*
 * Computes the client's side of password authentication: the SCRAM-SHA-256 messages and their
 * check, and the MD5 answer. A ScramClient builds its first message when constructed;
 * client_final() then parses the server's reply, derives the salted password and returns the
 * proof, and verify_server_final() compares the server's signature with the one client_final()
 * stored. Those two must therefore run in that order. The transcript both sides sign is joined
 * from the exact bytes sent and received, so the first message and the nonce are kept as members.
 * Digests and password copies are overwritten with OPENSSL_cleanse at many of the points where
 * they are no longer needed.
 */
#include "pg/scram.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stringprep.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/decimal.hpp"
#include "base/unicode.hpp"

namespace pg {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Borrows the digest's bytes, so the view must not outlive it. The size is passed explicitly
// because a digest may contain zero bytes.
std::string_view as_text(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bool hmac_sha256(std::string_view key, std::string_view message, Digest& out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
              &len) != nullptr &&
         len == out.size();
}

bool sha256(std::string_view message, Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(message.data(), message.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
         len == out.size();
}

// The attributes of a SCRAM message, in order: "a=value,b=value".
struct Attribute {
  char name;
  std::string_view value;
};

// Splits at commas and looks for '=' only in the second place of each part, so base64 padding
// stays in the value: "r=ab,s=QQ==,i=4096" gives r, s and i with "ab", "QQ==" and "4096". An empty
// part, as after a trailing comma or in an empty message, returns false, and `out` may then hold
// the parts before it. The values point into `message`.
bool split_attributes(std::string_view message, std::vector<Attribute>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = message.find(',');
    const std::string_view part = message.substr(0, comma);
    if (part.size() < 2 || part[1] != '=') return false;
    out.push_back({part[0], part.substr(2)});
    if (comma == std::string_view::npos) return true;
    message.remove_prefix(comma + 1);
  }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(base::hex_digits[bytes[i] >> 4]);
    out.push_back(base::hex_digits[bytes[i] & 0xF]);
  }
  return out;
}

// `out` is written only on success.
bool md5_hex(std::string_view message, std::string& out) {
  std::array<unsigned char, 16> d{};
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), d.data(), &len, EVP_md5(), nullptr) != 1 || len != d.size()) {
    return false;
  }
  out = hex(d.data(), d.size());
  return true;
}

// Iterations of Hi() between two looks at the clock: about a millisecond.
constexpr std::uint32_t iterations_per_round = 1024;

// One deleter for both OpenSSL handles, so that every early return in salted_password() releases
// them.
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

// With no binding, an empty user and the nonce "xyz", the first message is "n,,n=,r=xyz". The part
// without the GS2 header, "n=,r=xyz", is kept separately because the signed transcript starts with
// it; the header comes back later, inside the c= attribute.
ScramClient::ScramClient(std::string_view password, std::string nonce, ScramBinding binding,
                         std::vector<unsigned char> binding_data, std::string user)
    : password_(sasl_prep(password)), nonce_(std::move(nonce)), binding_(binding), binding_data_(std::move(binding_data)) {
  switch (binding_) {
    case ScramBinding::None: gs2_header_ = "n,,"; break;
    case ScramBinding::Unused: gs2_header_ = "y,,"; break;
    case ScramBinding::ServerEndPoint: gs2_header_ = "p=tls-server-end-point,,"; break;
  }
  // RFC 5802 saslname: ',' and '=' are escaped.
  std::string name;
  // Works character by character, so the '=' of an escape is not escaped again: "a,b=c" becomes
  // "a=2Cb=3Dc".
  for (const char c : user) {
    if (c == ',') name += "=2C";
    else if (c == '=') name += "=3D";
    else name += c;
  }
  client_first_bare_ = "n=" + name + ",r=" + nonce_;
  client_first_ = gs2_header_ + client_first_bare_;
}

ScramClient::~ScramClient() { OPENSSL_cleanse(password_.data(), password_.size()); }

base::Result<std::string> ScramClient::random_nonce() {
  // 24 is a multiple of 3, so the base64 form is 32 characters without padding, and its alphabet
  // has no comma that would split the message.
  std::array<unsigned char, 24> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::fail("no random bytes");
  return base::base64_encode({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

std::string_view ScramClient::mechanism() const {
  return binding_ == ScramBinding::ServerEndPoint ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
}

// Validates all three attributes before the costly key derivation. Only a deadline passed in that
// derivation yields an error with `out_of_time` set; every refusal made here leaves it false.
ScramResult<std::string> ScramClient::client_final(std::string_view server_first, const ScramDeadline& deadline) {
  const auto refused = [](const char* why) { return std::unexpected(ScramError{false, why}); };
  std::vector<Attribute> attrs;
  // Exactly r, s and i: a mandatory extension (m=) cannot be honoured, and
  // nothing else may follow.
  if (!split_attributes(server_first, attrs) || attrs.size() != 3 || attrs[0].name != 'r' || attrs[1].name != 's' ||
      attrs[2].name != 'i') {
    return refused("malformed server-first-message");
  }
  const std::string_view server_nonce = attrs[0].value;
  // An equal nonce is refused too: the server has to add characters of its own after the client's.
  if (server_nonce.size() <= nonce_.size() || !server_nonce.starts_with(nonce_)) {
    return refused("server nonce does not extend the client nonce");
  }
  const auto salt = base::base64_decode(attrs[1].value);
  if (!salt || salt->empty()) return refused("malformed salt");
  // Parsed as a signed int and required to be at least 1, so the later cast to an unsigned type
  // keeps the value.
  const auto iterations = base::parse_decimal<int>(attrs[2].value);
  if (!iterations || *iterations < 1) return refused("malformed iteration count");

  auto derived = salted_password(password_, *salt, static_cast<std::uint32_t>(*iterations), deadline);
  if (!derived) return std::unexpected(std::move(derived.error()));
  Digest salted{};
  std::copy(derived->begin(), derived->end(), salted.begin());
  OPENSSL_cleanse(derived->data(), derived->size());
  Digest client_key{}, stored_key{}, server_key{}, client_signature{}, server_signature{};
  // The server compares this with the header it received, so it must be the same bytes as in the
  // first message. Without binding data, "n,," gives c=biws.
  std::string binding_input = gs2_header_;
  if (binding_ == ScramBinding::ServerEndPoint) {
    binding_input.append(reinterpret_cast<const char*>(binding_data_.data()), binding_data_.size());
  }
  // Serves twice, as the end of the signed transcript and as the start of the reply, so the two
  // cannot differ.
  std::string without_proof = "c=" + base::base64_encode(binding_input) + ",r=";
  without_proof.append(server_nonce);
  std::string auth_message = client_first_bare_;
  auth_message += ',';
  auth_message.append(server_first);
  auth_message += ',';
  auth_message += without_proof;

  // The order matters: each step reads a digest filled by an earlier one, and the first failure
  // stops the chain.
  if (!hmac_sha256(as_text(salted), "Client Key", client_key) || !sha256(as_text(client_key), stored_key) ||
      !hmac_sha256(as_text(stored_key), auth_message, client_signature) ||
      !hmac_sha256(as_text(salted), "Server Key", server_key) ||
      !hmac_sha256(as_text(server_key), auth_message, server_signature)) {
    OPENSSL_cleanse(salted.data(), salted.size());
    return refused("hash failed");
  }
  Digest proof{};
  // The server, which can compute the client signature from its stored key, undoes this XOR to get
  // the client key and checks that key's hash.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ client_signature[i];
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  // Being non-empty is also the sign for verify_server_final() that this step was completed.
  expected_server_signature_.assign(as_text(server_signature));
  return without_proof + ",p=" + base::base64_encode(as_text(proof));
}

base::Status ScramClient::verify_server_final(std::string_view server_final) const {
  if (expected_server_signature_.empty()) return base::fail("server-final-message before client-final-message");
  std::vector<Attribute> attrs;
  // Exactly one attribute, v= or e=: nothing may follow it.
  if (!split_attributes(server_final, attrs) || attrs.size() != 1) return base::fail("malformed server-final-message");
  if (attrs[0].name == 'e') return base::fail("the server refused the proof");
  if (attrs[0].name != 'v') return base::fail("malformed server-final-message");
  const auto signature = base::base64_decode(attrs[0].value);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  if (!signature || signature->size() != expected_server_signature_.size() ||
      CRYPTO_memcmp(signature->data(), expected_server_signature_.data(), signature->size()) != 0) {
    return base::fail("the server's signature does not match");
  }
  return {};
}

// The password comes before the user name in the inner hash. The salt is appended as raw bytes to
// the 32 hex digits, not to the 16-byte digest, and the answer is 35 characters long.
base::Result<std::string> md5_password(std::string_view user, std::string_view password, std::string_view salt) {
  std::string inner(password);
  inner.append(user);
  std::string outer;
  const bool hashed = md5_hex(inner, outer);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!hashed) return base::fail("MD5 is not available");
  outer.append(salt);
  std::string answer;
  if (!md5_hex(outer, answer)) return base::fail("MD5 is not available");
  return "md5" + answer;
}

std::string sasl_prep(std::string_view password) {
  // ASCII needs none of SASLprep's mappings; a control character in it is
  // refused, which leaves the bytes as they are anyway.
  const bool ascii = std::all_of(password.begin(), password.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A NUL inside the password would end the C string early, and only the part before it would be
  // prepared.
  if (ascii || !base::is_valid_utf8(password) || password.find('\0') != std::string_view::npos) {
    return std::string(password);
  }
  std::string in(password);  // NUL-terminated for the library
  char* out = nullptr;
  // Unassigned code points are refused, as for a stored string (RFC 3454,
  // section 7): the password was stored by the same rule.
  const int rc = stringprep_profile(in.c_str(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
  OPENSSL_cleanse(in.data(), in.size());
  std::string prepared;
  if (rc == STRINGPREP_OK && out != nullptr) prepared = out;
  if (out != nullptr) {
    OPENSSL_cleanse(out, std::strlen(out));
    std::free(out);
  }
  // A password that maps to nothing is no password; keep what was given.
  if (rc != STRINGPREP_OK || prepared.empty()) return std::string(password);
  return prepared;
}

// Keys the HMAC context once with the password and runs the chain on it, XORing each link into a
// 32-byte result. The work grows linearly with `iterations`, which the server chooses; zero is
// refused because there would be no first link.
ScramResult<std::vector<unsigned char>> salted_password(std::string_view password, std::string_view salt,
                                                        std::uint32_t iterations, const ScramDeadline& deadline) {
  const auto failed = [](const char* why) { return std::unexpected(ScramError{false, why}); };
  if (iterations == 0) return failed("no iterations");
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return failed("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return failed("HMAC is not available");
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A null key would mean "the key set before": an empty password needs a
  // pointer of its own.
  static const unsigned char no_key = 0;
  const auto* key = password.empty() ? &no_key : reinterpret_cast<const unsigned char*>(password.data());
  if (EVP_MAC_init(ctx.get(), key, password.size(), params) != 1) return failed("HMAC failed");

  Digest u{};
  std::vector<unsigned char> result(u.size());
  // Leaves its output in `u`. The loop also passes `u` as the input, which works because the
  // update has consumed it before the final call overwrites it.
  const auto mac_of = [&](std::string_view tail) {
    std::size_t len = 0;
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(tail.data()), tail.size()) == 1 &&
           EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) == 1 && len == u.size();
  };
  // U1 = HMAC(password, salt + INT(1)); Ui = HMAC(password, Ui-1); the
  // result is their XOR. The keyed context is reset, not rebuilt, per round.
  std::string first(salt);
  // The length is given because the literal starts with a NUL; without it nothing would be
  // appended.
  first.append("\0\0\0\1", 4);
  bool ok = mac_of(first);
  // U1 is the first iteration, so the loop does the remaining iterations - 1; for a count of 1 it
  // does not run and the result is U1 itself.
  std::copy(u.begin(), u.end(), result.begin());
  for (std::uint32_t i = 1; ok && i < iterations; ++i) {
    // For 4096 iterations the clock is looked at three times, at i = 1024, 2048 and 3072; a count
    // of 1024 or less finishes without a look.
    if (i % iterations_per_round == 0 && base::passed(deadline)) {
      OPENSSL_cleanse(u.data(), u.size());
      OPENSSL_cleanse(result.data(), result.size());
      return std::unexpected(ScramError{true, "the deadline passed during the key derivation"});
    }
    // A null key restarts the context with the password already set, which avoids hashing the key
    // again in each iteration.
    ok = EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1 && mac_of(as_text(u));
    for (std::size_t k = 0; k < u.size(); ++k) result[k] ^= u[k];
  }
  OPENSSL_cleanse(u.data(), u.size());
  if (!ok) {
    OPENSSL_cleanse(result.data(), result.size());
    return failed("HMAC failed");
  }
  return result;
}

}  // namespace pg
