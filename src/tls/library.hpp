#pragma once
// The TLS library's own start.

namespace tls {

// Has OpenSSL read its configuration files now, while the process can still
// read them: the pass confines itself before it connects, and OpenSSL
// otherwise reads them when the first TLS context is made, after that. A
// configuration OpenSSL cannot load shows later, as the context it refuses.
void load_configuration();

}  // namespace tls
