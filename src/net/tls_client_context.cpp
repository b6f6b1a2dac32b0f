/*
 * Builds an OpenSSL client context in steps: protocol floor and peer verification, then the
 * trusted certificates, then the optional client certificate with its key. A step that returns
 * early gives a null ctx and the error text, and the smart pointer frees the half-built context.
 */
#include "net/tls_client_context.hpp"

#include "net/pem_files.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace tarn::net {

TlsClientContext MakeTlsClientContext(const std::string& ca, const std::string& certificate,
                                      const std::string& private_key) {
  TlsClientContext out;
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {nullptr, "cannot make a TLS context"};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // a peer that does not prove its name is not the peer we meant
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (ca.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      // OpenSSL's error queue belongs to the thread, so an entry left here could be mistaken for
      // the failure of a later TLS call.
      ERR_clear_error();
      return {nullptr, "cannot load the system's trusted certificates"};
    }
  } else {
    const auto certs = ReadPemCertificates(ca);
    if (!certs.error.empty()) return {nullptr, certs.error};
    if (certs.certs.empty()) return {nullptr, fmt::format("no PEM certificate in {}", ca)};
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // The store takes its own reference, so certs may free its certificates when this block ends.
    for (const auto& c : certs.certs) X509_STORE_add_cert(store, c.get());
  }
  if (!certificate.empty()) {
    const auto chain = ReadPemCertificates(certificate);
    if (!chain.error.empty()) return {nullptr, chain.error};
    if (chain.certs.empty()) return {nullptr, fmt::format("no PEM certificate in {}", certificate)};
    const auto key = ReadPemPrivateKey(private_key);
    if (!key.error.empty()) return {nullptr, key.error};
    if (!key.key) return {nullptr, fmt::format("no PEM private key (without pass phrase) in {}", private_key)};
    // The file's first certificate must be the client's own, since the key is checked against it;
    // those after it are sent as its chain.
    if (SSL_CTX_use_certificate(ctx.get(), chain.certs.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return {nullptr, fmt::format("{} does not match the certificate in {}", private_key, certificate)};
    }
    for (std::size_t i = 1; i < chain.certs.size(); ++i) {
      // the context keeps its own reference to each chain certificate
      X509_up_ref(chain.certs[i].get());
      // Success hands the added reference to the context and failure drops it here, so chain still
      // frees exactly its own.
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), chain.certs[i].get()) != 1) X509_free(chain.certs[i].get());
    }
  }
  out.ctx = std::move(ctx);
  return out;
}

}  // namespace tarn::net
