/*
 * Loads OpenSSL's configuration explicitly, ahead of its implicit initialisation.
 */
#include "tls/library.hpp"

#include <openssl/crypto.h>

namespace tls {

// OpenSSL runs this step once per process; repeat calls change nothing.
void load_configuration() { (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

}  // namespace tls
