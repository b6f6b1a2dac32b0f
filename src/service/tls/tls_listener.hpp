// The viewers' listener's TLS as the service runs it: the pair loaded at
// start (or the line that stops the start), its reload on SIGHUP, and its
// figures for /metrics.
#pragma once

#include "net/tls_server_context.hpp"
#include "service/settings/tls_settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <string>

namespace tarn::service {

class TlsListener {
 public:
  struct Started {
    std::unique_ptr<TlsListener> listener;  // null on failure
    std::string error;                      // conf.ini [tls] <key>: "<path>" <the file's error>
  };

  // Loads certificate and private_key of `tls` (which serves TLS).
  static Started Start(const TlsSettings& tls);

  net::TlsContextHolder& holder() { return holder_; }

  // Reads the pair again; on failure the served pair stays and one line
  // says why on standard error. Returns whether the new pair serves.
  bool Reload();

  // Reloads on every SIGHUP until the signal set is cancelled. Spawn on the
  // executor of `signals`.
  boost::asio::awaitable<void> ReloadOnSignal(boost::asio::signal_set& signals);

  // The expiry and handshake-failure lines of the /metrics page.
  void AppendMetrics(std::string& out) const;

 private:
  explicit TlsListener(std::string cert, std::string key, std::shared_ptr<const net::TlsServerContext> first)
      : holder_(std::move(cert), std::move(key), std::move(first)) {}

  net::TlsContextHolder holder_;
};

// The line for a pair that did not load: the key whose file failed, its path and why.
std::string PairErrorLine(const net::TlsContextHolder& holder, const net::TlsServerContext::Loaded& failed);

}  // namespace tarn::service
