#pragma once
// Password authentication: SCRAM-SHA-256 (RFC 5802, RFC 7677), optionally
// bound to the TLS channel (tls-server-end-point), and the older MD5 answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/result.hpp"

namespace pg {

// How the client stands towards channel binding, which fixes the GS2 header.
enum class ScramBinding {
  None,         // "n": the client cannot bind (no TLS, or binding turned off)
  Unused,       // "y": the client could bind but the server offered no PLUS mechanism
  ServerEndPoint,  // "p=tls-server-end-point": bound to the given certificate hash
};

// Why an exchange stopped: the server's messages or proof were refused, or
// the key derivation ran past the deadline.
struct ScramError {
  bool out_of_time = false;
  std::string reason;  // a plain description, never the password
};

template <class T>
using ScramResult = std::expected<T, ScramError>;

using ScramDeadline = base::Deadline;

// The password as SCRAM derives keys from it: SASLprep (RFC 4013) applied, or
// the bytes as given where SASLprep refuses them (not UTF-8, a prohibited or
// unassigned code point), which is how servers store such a password.
std::string sasl_prep(std::string_view password);

// Hi() of RFC 5802 with HMAC-SHA-256: the salted password. The deadline is
// looked at between rounds of iterations, so a huge count cannot hold the
// caller past it; without one the derivation runs to the end.
ScramResult<std::vector<unsigned char>> salted_password(std::string_view password, std::string_view salt,
                                                        std::uint32_t iterations, const ScramDeadline& deadline);

// One SCRAM-SHA-256 exchange, client side. Errors are plain descriptions for
// the caller, which reports them as one authentication failure (or, when out
// of time, as a connection that could not be made in time).
class ScramClient {
 public:
  // `password` is prepared with sasl_prep; `nonce` must be printable ASCII
  // without ','; `user` goes into the first message as given (the server
  // takes the user from the startup packet, so the client sends it empty).
  ScramClient(std::string_view password, std::string nonce, ScramBinding binding,
              std::vector<unsigned char> binding_data = {}, std::string user = {});
  ~ScramClient();  // clears the password
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // A fresh random nonce of 24 bytes, base64-encoded.
  static base::Result<std::string> random_nonce();

  std::string_view mechanism() const;
  const std::string& client_first() const { return client_first_; }

  // Checks the server's first message and computes the client's final one;
  // the key derivation gives up at `deadline`.
  ScramResult<std::string> client_final(std::string_view server_first, const ScramDeadline& deadline = std::nullopt);

  // Succeeds only when the server proved it knows the password.
  base::Status verify_server_final(std::string_view server_final) const;

 private:
  std::string password_;
  std::string nonce_;
  ScramBinding binding_;
  std::vector<unsigned char> binding_data_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string client_first_;
  std::string expected_server_signature_;  // raw bytes, set by client_final()
};

// The answer to an MD5 password request: "md5" + md5hex(md5hex(password + user) + salt).
// Fails where the library cannot compute MD5 (a FIPS-restricted build).
base::Result<std::string> md5_password(std::string_view user, std::string_view password, std::string_view salt);

}  // namespace pg
