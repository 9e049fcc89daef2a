/*
 * Initialises OpenSSL without its exit-time cleanup handler, and throws when that fails.
 */
#include "common/tls_library.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace common {

void init_tls_library() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    throw std::runtime_error("cannot initialise the TLS library");
  }
}

}  // namespace common
