// SCRAM-SHA-256 against a fuzzed server: the first byte picks the client's
// standing towards channel binding, the rest is the server-first and the
// server-final message cut at the first line feed. The client's answer always
// carries its header, the server's nonce and a proof; a server-final is never
// accepted before the client has answered. Base64 and the MD5 answer ride
// along on the same bytes.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fuzz_support.hpp"
#include "pg/scram.hpp"

namespace {

constexpr std::string_view client_nonce = "rOprNGfwEbeRWgbNEkqO";

// PBKDF2 runs as many rounds as the server asks for; a large count only costs
// time, so such inputs are not worth running here.
bool cheap_iterations(std::string_view server_first) {
  fuzz::Parts attributes(server_first, ',');
  while (!attributes.empty()) {
    const std::string_view a = attributes.next();
    if (!a.starts_with("i=")) continue;
    long long count = 0;
    const auto [end, ec] = std::from_chars(a.data() + 2, a.data() + a.size(), count);
    if (ec == std::errc{} && end == a.data() + a.size() && count > 4096) return false;
  }
  return true;
}

void check_base64(std::string_view bytes) {
  const std::string text = base::base64_encode(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
  const auto back = base::base64_decode(text);
  FUZZ_CHECK(back && *back == bytes);
  // Decoding accepts only the canonical spelling, so it encodes back unchanged.
  if (const auto decoded = base::base64_decode(bytes)) FUZZ_CHECK(base::base64_encode(*decoded) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  check_base64(input);
  const auto md5 = pg::md5_password(input.substr(0, input.size() / 2), input.substr(input.size() / 2), "salt");
  FUZZ_CHECK(md5 && md5->size() == 35 && md5->starts_with("md5"));

  fuzz::Parts messages(input.substr(1), '\n');
  const std::string_view server_first = messages.next();
  const std::string_view server_final = messages.next();
  if (!cheap_iterations(server_first)) return 0;

  static const std::vector<unsigned char> end_point(32, 0xab);
  const auto binding = static_cast<pg::ScramBinding>(static_cast<unsigned char>(input[0]) % 3);
  pg::ScramClient client("pencil", std::string(client_nonce), binding,
                         binding == pg::ScramBinding::ServerEndPoint ? end_point : std::vector<unsigned char>{},
                         "user");
  FUZZ_CHECK(!client.verify_server_final(server_final));

  const auto client_final = client.client_final(server_first);
  if (!client_final) {
    FUZZ_CHECK(!client_final.error().reason.empty());
    FUZZ_CHECK(!client.verify_server_final(server_final));
    return 0;
  }
  // c=<header and binding data>,r=<the server's nonce>,p=<32-byte proof>
  std::string bound = client.client_first().substr(0, client.client_first().find("n="));
  if (binding == pg::ScramBinding::ServerEndPoint) bound.append(end_point.begin(), end_point.end());
  const std::string_view server_nonce = server_first.substr(2, server_first.find(',') - 2);
  const std::string prefix = "c=" + base::base64_encode(bound) + ",r=" + std::string(server_nonce) + ",p=";
  FUZZ_CHECK(client_final->starts_with(prefix));
  const auto proof = base::base64_decode(std::string_view(*client_final).substr(prefix.size()));
  FUZZ_CHECK(proof && proof->size() == 32);
  (void)client.verify_server_final(server_final);
  return 0;
}
