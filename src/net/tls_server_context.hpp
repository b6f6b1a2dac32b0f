// The viewers' listener's TLS settings as OpenSSL holds them: one served
// certificate chain and key per context, loaded from PEM files, and the
// holder that swaps in a reloaded pair for new handshakes while connections
// already made keep the context they started with.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tarn::net {

// One loaded pair. Immutable once made; shared by every connection that
// started its handshake with it.
class TlsServerContext {
 public:
  // What a load reports: the context, or which file failed and why.
  struct Loaded {
    std::shared_ptr<const TlsServerContext> context;  // null on failure
    bool key_failed = false;                          // the failure is the key's (a key that does not match included)
    std::string error;  // "open /x.pem: no such file or directory", "the certificate expired at ..."
  };

  // Reads the chain (leaf first, sent as given) and its private key; refuses
  // a leaf that has expired or whose key does not match.
  static Loaded Load(const std::string& certificate_path, const std::string& private_key_path);

  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  // The served certificate's notAfter, in seconds since the epoch.
  std::int64_t not_after() const { return not_after_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx, std::int64_t not_after) : ctx_(ctx), not_after_(not_after) {}

  SSL_CTX* ctx_;
  std::int64_t not_after_;
};

// The listener's current context. Handshakes take the current one; a reload
// that fails keeps it.
class TlsContextHolder {
 public:
  TlsContextHolder(std::string certificate_path, std::string private_key_path,
                   std::shared_ptr<const TlsServerContext> first);

  // Reads the pair again; on success new handshakes use it. Returns the
  // failure's Loaded (context null) or the new one.
  TlsServerContext::Loaded Reload();

  std::shared_ptr<const TlsServerContext> Current() const;

  const std::string& certificate_path() const { return certificate_path_; }
  const std::string& private_key_path() const { return private_key_path_; }

  // Handshakes that failed or did not finish in time; rare, so one counter.
  void CountHandshakeFailure() { handshake_failures_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t handshake_failures() const { return handshake_failures_.load(std::memory_order_relaxed); }

 private:
  std::string certificate_path_;
  std::string private_key_path_;
  mutable std::mutex mu_;  // guards current_ only; held to copy or replace the pointer
  std::shared_ptr<const TlsServerContext> current_;
  std::atomic<std::uint64_t> handshake_failures_{0};
};

}  // namespace tarn::net
