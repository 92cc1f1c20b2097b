#pragma once
// What each authentication method makes of the password and the server's
// scramble. Pure functions: the exchange around them is the handshake's.

#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mysql::auth {

// mysql_native_password: SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))),
// 20 bytes; empty for an empty password. The error says that hashing failed:
// an answer that is not whole is never given, since an empty one would
// stand for the empty password.
base::Result<std::string> native_password(std::string_view password, std::string_view scramble);

// caching_sha2_password's fast path: SHA256(password) XOR
// SHA256(SHA256(SHA256(password)) + scramble), 32 bytes; empty for an empty
// password. Errors as for native_password.
base::Result<std::string> caching_sha2_password(std::string_view password, std::string_view scramble);

// MariaDB's client_ed25519: the 64-byte Ed25519 signature of `nonce` under
// the key MariaDB derives from SHA-512 of the whole password. The error is a
// description of what failed.
base::Result<std::string> ed25519_signature(std::string_view password, std::string_view nonce);

// The password with its closing NUL, XORed with the scramble (repeated),
// encrypted with RSA-OAEP under the server's public key (PEM), as
// caching_sha2_password and sha256_password send it outside TLS.
enum class RsaFault { UnreadableKey, TooLong, Failed };
std::expected<std::string, RsaFault> rsa_encrypted_password(std::string_view password, std::string_view scramble,
                                                            std::string_view public_key_pem);

}  // namespace mysql::auth
