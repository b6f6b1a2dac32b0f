/*
 * Keeps one certificate pair serving from the start until the process ends. Start builds a
 * listener only around a pair that loaded; from then on the holder has the paths and the current
 * context, so a reload needs no settings and a failed one leaves the served pair in place. The
 * signal loop drives the reloads, and the metrics text takes its figures from the same holder.
 */
#include "service/tls/tls_listener.hpp"

#include "service/output/stdout_line.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <iterator>

namespace tarn::service {
namespace asio = boost::asio;

namespace {
std::string LoadErrorLine(const std::string& cert, const std::string& key,
                          const net::TlsServerContext::Loaded& failed) {
  return failed.key_failed ? fmt::format("conf.ini [tls] private_key: {:?} {}", key, failed.error)
                           : fmt::format("conf.ini [tls] certificate: {:?} {}", cert, failed.error);
}
}  // namespace

std::string PairErrorLine(const net::TlsContextHolder& holder, const net::TlsServerContext::Loaded& failed) {
  return LoadErrorLine(holder.certificate_path(), holder.private_key_path(), failed);
}

TlsListener::Started TlsListener::Start(const TlsSettings& tls) {
  auto loaded = net::TlsServerContext::Load(tls.certificate, tls.private_key);
  if (!loaded.context) return {nullptr, LoadErrorLine(tls.certificate, tls.private_key, loaded)};
  // The constructor is private, where std::make_unique cannot reach it, hence the bare new.
  return {std::unique_ptr<TlsListener>(new TlsListener(tls.certificate, tls.private_key, std::move(loaded.context))),
          {}};
}

bool TlsListener::Reload() {
  auto loaded = holder_.Reload();
  if (loaded.context) return true;
  StderrLine("tls: reload kept the served certificate: " + PairErrorLine(holder_, loaded));
  return false;
}

asio::awaitable<void> TlsListener::ReloadOnSignal(asio::signal_set& signals) {
  for (;;) {
    // as_tuple hands the error back as a value, so cancelling the set ends the loop instead of
    // throwing. Reload's result is not looked at: after a failed reload the loop simply waits for
    // the next signal.
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the set was cancelled: the process is ending
    Reload();
  }
}

// Adds to what out already holds; both figures are read at the time of the call.
void TlsListener::AppendMetrics(std::string& out) const {
  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "# HELP tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds notAfter of the served certificate\n"
                 "# TYPE tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds gauge\n"
                 "tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds {}\n",
                 holder_.Current()->not_after());
  fmt::format_to(it,
                 "# HELP tarnbox_wsvnc_tls_handshake_failures_total TLS handshakes on the viewers' listener that "
                 "failed or did not finish in time\n"
                 "# TYPE tarnbox_wsvnc_tls_handshake_failures_total counter\n"
                 "tarnbox_wsvnc_tls_handshake_failures_total {}\n",
                 holder_.handshake_failures());
}

}  // namespace tarn::service
