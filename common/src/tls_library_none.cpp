// A build without the TLS library (the Windows core build): there is no state to keep.

#include "common/tls_library.h"

namespace common {

void init_tls_library() {}

}  // namespace common
