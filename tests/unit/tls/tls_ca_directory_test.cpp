// Trusted certificates as a hashed directory: OpenSSL's own directory lookup
// finds every certificate by its name, and the directory goes with its owner.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/tls.hpp"

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

X509Ptr decode(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<std::string> roots() {
  auto ders = tls::builtin_anchors();
  EXPECT_TRUE(ders.has_value()) << ders.error();
  return ders ? *ders : std::vector<std::string>{};
}

// A store that reads `dir` as a client library given it as its CA path does.
StorePtr store_over(const std::string& dir) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  EXPECT_EQ(X509_STORE_load_path(store.get(), dir.c_str()), 1);
  return store;
}

// The issuer the store finds for `cert` by its issuer name, if any.
X509Ptr issuer_in(X509_STORE* store, X509* cert) {
  StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, cert, nullptr), 1);
  X509* found = nullptr;
  if (X509_STORE_CTX_get1_issuer(&found, ctx.get(), cert) != 1) return nullptr;
  return X509Ptr(found);
}

TEST(CaDirectory, OpenSslFindsEveryBuiltinRootAndEachAddedCertificate) {
  const std::vector<std::string> all = roots();
  ASSERT_GE(all.size(), 2u);
  struct Case {
    const char* name;
    bool builtin;
    std::vector<std::string> added;
    std::vector<std::string> found;  // certificates a lookup must find
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"built-in roots only", true, {}, all, all.size()},
      {"an added certificate after them", true, {all[1]}, all, all.size() + 1},
      {"added alone", false, {all[0]}, {all[0]}, 1},
      {"nothing", false, {}, {}, 0},
  };
  for (const Case& c : cases) {
    auto directory = tls::CaDirectory::create(c.builtin, c.added);
    ASSERT_TRUE(directory.has_value()) << c.name << ": " << directory.error();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory->path())) {
      ++files;
      // OpenSSL's form: eight hex digits, a dot, a sequence number.
      EXPECT_EQ(entry.path().filename().string().find('.'), 8u) << c.name << ": " << entry.path();
    }
    EXPECT_EQ(files, c.files) << c.name;

    StorePtr store = store_over(directory->path());
    for (const std::string& der : c.found) {
      X509Ptr cert = decode(der);
      ASSERT_TRUE(cert) << c.name;
      X509Ptr issuer = issuer_in(store.get(), cert.get());
      ASSERT_TRUE(issuer) << c.name << ": a root was not found by its name";
      EXPECT_EQ(X509_cmp(issuer.get(), cert.get()), 0) << c.name;
    }
    if (!c.builtin) {
      // A root that was not written is not found.
      X509Ptr other = decode(all.back());
      EXPECT_FALSE(issuer_in(store.get(), other.get())) << c.name;
    }
  }
}

TEST(CaDirectory, GoesWithItsOwner) {
  std::string path;
  {
    auto directory = tls::CaDirectory::create(false, std::vector<std::string>{roots().front()});
    ASSERT_TRUE(directory.has_value()) << directory.error();
    path = directory->path();
    std::optional<tls::CaDirectory> moved(std::move(*directory));
    EXPECT_TRUE(std::filesystem::is_directory(path)) << "the move removed it";
    moved.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
