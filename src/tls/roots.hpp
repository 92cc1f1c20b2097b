#pragma once
// The built-in roots (public roots for TLS servers), compiled into the program
// in the order of the vendored PEM file; never the operating system's store.

#include <string_view>
#include <vector>

typedef struct x509_store_st X509_STORE;

namespace tls {

// One built-in root: its DER certificate, the DER of its subject name within
// it, and the hash OpenSSL names certificate files by (X509_NAME_hash_ex of
// the subject); all worked out when the program is built.
struct BuiltinRoot {
  std::string_view der;
  std::string_view subject;
  unsigned long subject_hash;
};

// Every built-in root, in the PEM file's order.
const std::vector<BuiltinRoot>& builtin_roots();

// Makes the verifier of `store` bring in the built-in roots of each name it
// looks up, decoding a root only when a handshake first asks for its name
// (decoding all of them costs a one-row pass more than the pass itself).
void look_up_builtin_roots(X509_STORE* store);

}  // namespace tls
