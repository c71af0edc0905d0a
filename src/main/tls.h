// The process-wide TLS crypto set-up. TLS here comes from OpenSSL (under
// libcurl and gRPC), which initialises itself on first use; this call makes
// that initialisation happen at one known moment, first thing in main, so no
// library races to do it later from a worker thread. Calling it again does
// nothing. Safe from any thread; never fails.
#pragma once

namespace stdin_agent {

void ensure_crypto_provider();

}  // namespace stdin_agent
