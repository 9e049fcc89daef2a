// A thread that still hashes while the process exits, as a media stack's DTLS or SRTP thread or
// a transfer may, must find the TLS library intact. The checking thread runs from the destructor
// of an object made before `main`, so after every exit handler registered later, the TLS
// library's own among them. Exits 1 when the hash fails there; a torn-down library crashes.

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/tls_library.h"

namespace {

bool sha256_of_abc_is_right() {
  // The first bytes of the well-known SHA-256 of "abc".
  const unsigned char expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return EVP_Digest("abc", 3, out, &length, EVP_sha256(), nullptr) == 1 && length == 32 &&
         std::memcmp(out, expected, sizeof expected) == 0;
}

struct HashesAtExit {
  ~HashesAtExit() {
    bool right = false;
    std::thread([&right] { right = sha256_of_abc_is_right(); }).join();
    if (!right) {
      std::fputs("hashing failed after the exit handlers ran\n", stderr);
      std::_Exit(1);
    }
    std::fputs("hashing after the exit handlers works\n", stderr);
  }
} hashes_at_exit;

}  // namespace

int main() {
  common::init_tls_library();
  return sha256_of_abc_is_right() ? 0 : 2;
}
