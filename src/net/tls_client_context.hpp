// The trust and identity of this service's TLS clients (the fleet's store,
// later the VNC servers): the certificates trusted (given ones, or the
// system's store), peers always verified, TLS 1.2 at least, and a client
// certificate when the peer asks for one. Made once at start.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tarn::net {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct TlsClientContext {
  SslCtxPtr ctx;      // null when it could not be made
  std::string error;  // why, naming the file that did not load
};

// `ca` empty: the system's store; `certificate` and `private_key` empty: none shown.
TlsClientContext MakeTlsClientContext(const std::string& ca, const std::string& certificate,
                                      const std::string& private_key);

}  // namespace tarn::net
