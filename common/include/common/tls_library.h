#pragma once
// The TLS library (used by the HTTP client and by the media stack's DTLS and SRTP) normally
// frees its state from an exit handler. Threads that other libraries own, such as streaming
// and timeout threads, can still be running then: they would use the freed state and crash,
// and any of them ending after it would leave its per-thread state behind.

namespace common {

// Sets the TLS library up for the whole life of the process, without that exit handler.
// Call first thing in `main`, before anything starts a thread or makes a request; a later
// call has no effect. Throws std::runtime_error when the library cannot be initialised.
void init_tls_library();

}  // namespace common
