// The built-in roots of the process, decoded as lookups need them. Decoding
// a certificate is costly (its public key goes through OpenSSL's decoders),
// so a lookup hashes the name it is given, as OpenSSL names certificate
// files, and decodes only the roots of that hash, each once.

#include "tls/roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tls/openssl.hpp"

namespace tls {
namespace {

class BuiltinRoots {
 public:
  static BuiltinRoots& instance() {
    static BuiltinRoots roots;
    return roots;
  }

  // Adds to `store` every built-in root whose subject hashes as `name` does;
  // the store keeps what it already has. A root of another name that shares
  // the hash is harmless there: the verifier compares names itself.
  void add_matching(X509_STORE* store, const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    const std::vector<BuiltinRoot>& roots = builtin_roots();
    if (decoded_.empty()) decoded_.resize(roots.size());
    for (std::size_t i = 0; ok == 1 && i < roots.size(); ++i) {
      if (roots[i].subject_hash != hash) continue;
      if (!decoded_[i]) {
        auto cert = parse_certificate(std::string(roots[i].der));
        if (!cert) continue;  // the unit tests keep every built-in root decodable
        decoded_[i] = std::move(*cert);
      }
      X509_STORE_add_cert(store, decoded_[i].get());
    }
    ERR_clear_error();
  }

 private:
  std::vector<X509Ptr> decoded_;
};

// The verifier's two ways into the store, each preceded by bringing in the
// built-in roots of the name it asks for: the issuer of a certificate while
// the chain is built, and certificates by subject when a partial chain's
// last certificate is checked for trust.
int builtin_get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  BuiltinRoots::instance().add_matching(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(x));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509) * builtin_lookup_certs(X509_STORE_CTX* ctx, const X509_NAME* name) {
  BuiltinRoots::instance().add_matching(X509_STORE_CTX_get0_store(ctx), name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

void look_up_builtin_roots(X509_STORE* store) {
  X509_STORE_set_get_issuer(store, builtin_get_issuer);
  X509_STORE_set_lookup_certs(store, builtin_lookup_certs);
}

}  // namespace tls
