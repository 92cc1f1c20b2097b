// The SCRAM key derivation at a server's usual iteration count: the rounds
// that look at the deadline against OpenSSL's own PBKDF2 in one call.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>

#include "pg/scram.hpp"

namespace {

const std::string password = "correct horse battery staple";
const std::string salt = "W22ZaJ0SNY7soEsUEjb6gQ";

void derivation_in_rounds(benchmark::State& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    auto key = pg::salted_password(password, salt, 4096, deadline);
    benchmark::DoNotOptimize(key);
  }
}

void openssl_pbkdf2(benchmark::State& state) {
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096,
                      EVP_sha256(), static_cast<int>(key.size()), key.data());
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(derivation_in_rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_pbkdf2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
