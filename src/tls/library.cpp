#include "tls/library.hpp"

#include <openssl/ssl.h>

namespace tls {

void load_configuration() { (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

}  // namespace tls
