#include "main/tls.h"

#include <mutex>

#include <openssl/ssl.h>

namespace stdin_agent {

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A failure here would only mean OpenSSL retries on first use, which is
    // where any real fault then surfaces with its own error.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

}  // namespace stdin_agent
