#include "net/tls_server_context.hpp"

#include "net/pem_files.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <vector>

namespace tarn::net {

namespace {

// Forward secrecy and AEAD only; TLS 1.3's own suites are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The server's order decides: AES-128-GCM first, as for TLS 1.2 and as browsers
// ask, since AES-256 costs a third more per byte for no practical gain here;
// a client that puts ChaCha20 first (no AES in hardware) still gets it.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr unsigned char kSessionContext[] = "tarnbox-wsvnc";
// Sessions cached for TLS 1.2 clients without tickets; bounded, as any table a client fills.
constexpr long kSessionCacheSize = 4096;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The reason of OpenSSL's last error, and the queue emptied for the next call.
std::string OpensslReason(std::string_view fallback) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? std::string(r) : std::string(fallback);
}

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  static constexpr unsigned char kMine[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kMine, sizeof kMine, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // a client that speaks only other protocols cannot be served
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::int64_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string Utc(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

}  // namespace

TlsServerContext::Loaded TlsServerContext::Load(const std::string& certificate_path,
                                                const std::string& private_key_path) {
  Loaded out;
  auto cert_fail = [&](std::string why) {
    out.error = std::move(why);
    return std::move(out);
  };
  auto key_fail = [&](std::string why) {
    out.key_failed = true;
    out.error = std::move(why);
    return std::move(out);
  };
  ERR_clear_error();

  auto pem = ReadPemCertificates(certificate_path, PemFirst::kWithTrust);
  if (!pem.error.empty()) return cert_fail(pem.error);
  if (pem.certs.empty()) return cert_fail(fmt::format("no PEM certificate in {}: {}", certificate_path, pem.reason));
  if (!pem.clean_end) return cert_fail(fmt::format("bad PEM certificate in {}: {}", certificate_path, pem.reason));
  X509Ptr leaf = std::move(pem.certs.front());
  std::vector<X509Ptr> chain(std::make_move_iterator(pem.certs.begin() + 1), std::make_move_iterator(pem.certs.end()));

  const std::int64_t not_after = Seconds(X509_get0_notAfter(leaf.get()));
  if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0)
    return cert_fail(fmt::format("the certificate in {} expired at {}", certificate_path, Utc(not_after)));

  PemKey read_key = ReadPemPrivateKey(private_key_path);
  if (!read_key.error.empty()) return key_fail(read_key.error);
  if (!read_key.key)
    return key_fail(
        fmt::format("no PEM private key (without pass phrase) in {}: {}", private_key_path, read_key.reason));
  PkeyPtr key = std::move(read_key.key);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return cert_fail(OpensslReason("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_PRIORITIZE_CHACHA);
  // partial writes retried from wherever the caller's buffer now is; record
  // buffers given back while a connection is idle
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // a read takes whatever the kernel holds, not a record's header and then its body: every
  // read of the session asks OpenSSL first, so nothing read ahead is ever left waiting
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1)
    return cert_fail(OpensslReason("no cipher of the list is available"));
  if (SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1)
    return cert_fail(OpensslReason("no TLS 1.3 cipher suite of the list is available"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectHttp11, nullptr);
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx.get(), kSessionCacheSize);
  SSL_CTX_set_num_tickets(ctx.get(), 1);

  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
    return cert_fail(fmt::format("certificate {}: {}", certificate_path, OpensslReason("not usable")));
  for (auto& c : chain) {
    // add0 takes the reference on success
    if (SSL_CTX_add0_chain_cert(ctx.get(), c.get()) != 1)
      return cert_fail(fmt::format("certificate chain {}: {}", certificate_path, OpensslReason("not usable")));
    (void)c.release();  // the context owns it now
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return key_fail(
        fmt::format("the private key in {} does not match the certificate in {}", private_key_path, certificate_path));
  }
  out.context = std::shared_ptr<const TlsServerContext>(new TlsServerContext(ctx.release(), not_after));
  return out;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

TlsContextHolder::TlsContextHolder(std::string certificate_path, std::string private_key_path,
                                   std::shared_ptr<const TlsServerContext> first)
    : certificate_path_(std::move(certificate_path)),
      private_key_path_(std::move(private_key_path)),
      current_(std::move(first)) {}

TlsServerContext::Loaded TlsContextHolder::Reload() {
  auto loaded = TlsServerContext::Load(certificate_path_, private_key_path_);
  if (!loaded.context) return loaded;
  auto old = Current();
  if (old) {
    // the ticket keys carry over, so viewers reconnecting after a reload still resume
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(old->native(), keys, sizeof keys) == 1)
      SSL_CTX_set_tlsext_ticket_keys(loaded.context->native(), keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
  }
  std::lock_guard lk(mu_);
  current_ = loaded.context;
  return loaded;
}

std::shared_ptr<const TlsServerContext> TlsContextHolder::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

}  // namespace tarn::net
