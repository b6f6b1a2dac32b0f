/*
 * Opens relays through the service under test, pairs each viewer with the VNC connection it
 * caused, and then holds or probes the pairs. MakeRelays must come first, since the other steps
 * find a relay by its index in `run`. OpenAll drives Open, which connects, sends the relay's id
 * and waits for it to come back, while ServeVnc takes the far end and matches it by that id.
 * ProbeAll then writes at the VNC ends and counts what HoldViewer echoes from the viewer ends.
 * Failures of one relay travel as texts, empty meaning success, and OpenAll turns them into a
 * failed run.
 */
#include "load_relays.hpp"

#include "load_results.hpp"

#include "socket_limits.hpp"
#include "viewer_handshake.hpp"
#include "vnc_stand_in.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarn::load {

Options opt;
// Must point to a Run before relays are made or served; the functions here use it without a test.
Run* run = nullptr;

namespace {
constexpr std::string_view kGreeting = "RFB 003.008\n";

// The viewers' TLS settings for the run: trust --tls-ca alone, keep no sessions,
// so that every connection makes a full handshake as a first visit does.
asio::ssl::context& ViewerTls() {
  // Built once, on the first TLS handshake, so `opt` has to be parsed by then and later changes to
  // tls_ca have no effect.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c.load_verify_file(opt.tls_ca, ec);
    if (ec) Fail(fmt::format("--tls-ca {}: {}", opt.tls_ca, ec.message()));
    c.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_session_cache_mode(c.native_handle(), SSL_SESS_CACHE_OFF);
    // TLS 1.3's suites in the order browsers offer them; a server that follows its
    // client's order picks what it would pick for a browser
    if (SSL_CTX_set_ciphersuites(c.native_handle(),
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
      Fail("cannot set the TLS 1.3 cipher suites");
    return c;
  }();
  return ctx;
}

awaitable<std::string> ShakeHandsTls(Relay& r) {
  // The stream only refers to r.viewer, which must already be connected. As a member of the base
  // class, the socket is destroyed after the stream.
  r.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(r.viewer, ViewerTls());
  boost::system::error_code ec;
  // SNI carries host names only; an address is checked against the certificate's IP entries
  if (asio::ip::make_address(opt.tls_name, ec); ec)
    SSL_set_tlsext_host_name(r.tls->native_handle(), opt.tls_name.c_str());
  // Has to be set before the handshake, which is when the certificate chain is checked against the
  // name.
  r.tls->set_verify_callback(asio::ssl::host_name_verification(opt.tls_name));
  auto [hec] = co_await r.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return "tls handshake: " + hec.message();
  // A resumed session would skip the certificate exchange and make the opening look cheaper than a
  // first visit, so it counts as a failure.
  if (SSL_session_reused(r.tls->native_handle())) co_return "tls handshake: a session was resumed";
  co_return "";
}
}  // namespace

tcp::endpoint Target() { return {asio::ip::make_address_v4("127.0.0.1"), opt.port}; }

// The bytes are copied into `w`, which lives in this coroutine's frame until the whole write has
// finished. On failure the reason is left in r.why.
awaitable<bool> ViewerSend(Relay& r, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> w;
  if (opt.ws) {
    bench::AppendClientFrame(w, bench::WsOp::Binary, payload, bench::kViewerMask);
  } else {
    w.assign(payload.begin(), payload.end());
  }
  auto [ec, n] = co_await ViewerWrite(r, asio::buffer(w));
  if (ec) r.why = "viewer write: " + ec.message();
  co_return !ec;
}

// The order is fixed: source address, TCP, socket options, TLS if a CA file is given, then the
// WebSocket upgrade in ws mode. Bytes that arrive behind the upgrade's reply go to r.leftover,
// which ViewerRead uses up before it reads the socket again.
awaitable<std::string> Connect(Relay& r) {
  if (opt.sources > 0) {
    // one source address runs out of ports towards one listener at ~28 000:
    // spread the viewers, and let connect pick the port for the whole 4-tuple
    boost::system::error_code ec;
    r.viewer.open(tcp::v4(), ec);
    if (!ec) {
      const int one = 1;
      if (::setsockopt(r.viewer.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0)
        co_return "IP_BIND_ADDRESS_NO_PORT: " + std::string(std::strerror(errno));
      // 0x7f000002 is 127.0.0.2. With 3 sources, relays 0, 1, 2 and 3 get .2, .3, .4 and .2 again;
      // port 0 leaves the choice of port to connect.
      const auto source = asio::ip::address_v4(0x7f000002u + static_cast<std::uint32_t>(r.id % opt.sources));
      r.viewer.bind({source, 0}, ec);
    }
    if (ec) co_return "bind: " + ec.message();
  }
  auto [cec] = co_await r.viewer.async_connect(Target(), use_tuple);
  if (cec) co_return "connect: " + cec.message();
  boost::system::error_code ec;
  r.viewer.set_option(tcp::no_delay(true), ec);
  // The scale scenario keeps the ordinary close for its viewers; the others close with a reset.
  if (opt.scenario != "scale") bench::ResetOnClose(r.viewer);
  if (!opt.tls_ca.empty()) {
    if (std::string e = co_await ShakeHandsTls(r); !e.empty()) co_return e;
    if (!opt.ws) co_return "";
    co_return co_await bench::UpgradeViewer(*r.tls, opt.path, opt.port, r.leftover);
  }
  if (!opt.ws) co_return "";
  co_return co_await bench::UpgradeViewer(r.viewer, opt.path, opt.port, r.leftover);
}

awaitable<std::string> Open(Relay& r) {
  if (std::string err = co_await Connect(r); !err.empty()) co_return err;
  std::uint8_t id[8];
  std::memcpy(id, &r.id, 8);
  if (!co_await ViewerSend(r, id)) co_return r.why;
  std::vector<std::uint8_t> ack;
  // The id may come back in pieces, so reads are gathered until 8 bytes are there. More than 8 is
  // a failure too: nothing else may come down the relay before the pairing is done.
  while (ack.size() < 8) {
    if (!co_await ViewerRead(r, [&](std::span<const std::uint8_t> d) { ack.insert(ack.end(), d.begin(), d.end()); }))
      co_return r.why;
  }
  if (ack.size() != 8 || std::memcmp(ack.data(), id, 8) != 0) co_return "pairing: wrong id came back";
  co_return "";
}

// Plays one of two servers. With greet_on_accept it speaks first and never pairs the connection;
// otherwise the viewer's id decides which relay receives the socket.
awaitable<void> ServeVnc(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  bench::ResetOnClose(sock);
  if (run->greet_on_accept) {
    // The result is not looked at, as a broken connection also fails the read below and ends the
    // loop.
    co_await asio::async_write(sock, asio::buffer(kGreeting), use_tuple);
    char sink[256];
    // wait for the viewer's end, bounded by the run's own limit
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
    co_return;
  }
  // The id comes off the wire, so it is checked against the number of relays before it is used as
  // an index; an unknown one gives null.
  co_await bench::PairVncConnection(std::move(sock), [](std::uint64_t id) -> bench::RelayEnds* {
    return id < run->relays.size() ? run->relays[id].get() : nullptr;
  });
}

void MakeRelays(std::size_t n, std::size_t inbuf) {
  for (std::size_t i = 0; i < n; ++i) {
    // The id is the relay's index, since the size is read before the push; ServeVnc's lookup
    // depends on this. Relays are held by pointer so that references to them survive later growth
    // of the vector.
    run->relays.push_back(std::make_unique<Relay>(run->ioc, run->relays.size()));
    // Needs a size above 0: a read into an empty buffer completes with no bytes, and loops such as
    // the one in Open would make no progress.
    run->relays.back()->inbuf.resize(inbuf);
  }
}

awaitable<void> OpenAll(std::size_t first, std::size_t last) {
  // websockify forks a process per viewer and opens about ten a second here: allow for it
  const auto limit = std::chrono::milliseconds(30000 + 150 * static_cast<long>(last - first));
  const bench::TurnsResult opened = co_await bench::InTurns(
      last - first, opt.openers,
      [first](std::size_t i) -> awaitable<std::string> {
        Relay& r = *run->relays[first + i];
        std::string e = co_await Open(r);
        co_return e.empty() ? e : fmt::format("relay {}: {}", r.id, e);
      },
      limit);
  if (!opened.error.empty()) Fail(opened.error);
  if (opened.timed_out) Fail(fmt::format("opening relays: {} of {} open when time ran out", opened.done, last - first));
  // every relay's VNC end must have shown up
  if (!co_await bench::WaitUntil(
          [&] {
            for (std::size_t i = first; i < last; ++i)
              if (!run->relays[i]->vnc) return false;
            return true;
          },
          std::chrono::milliseconds(10000)))
    Fail("a relay's VNC connection never paired");
}

// Runs until ViewerRead fails, which leaves the reason in r.why. Probe bytes are queued in
// r.outbox behind any pongs, and the same ViewerRead call writes them out after the callback,
// since its flush is on by default.
awaitable<void> HoldViewer(Relay& r) {
  // Starting from the present count leaves pings answered during the opening out of ping_times.
  std::uint64_t seen = r.pings;
  while (co_await ViewerRead(r, [&r](std::span<const std::uint8_t> d) {
    if (opt.ws) {
      bench::AppendClientFrame(r.outbox, bench::WsOp::Binary, d, bench::kViewerMask);
    } else {
      r.outbox.insert(r.outbox.end(), d.begin(), d.end());
    }
  })) {
    if (r.pings == seen) continue;
    const double at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    // One read can bring several pings, and each gets an entry with the same time: a count going
    // from 4 to 6 adds two.
    for (; seen < r.pings; ++seen) r.ping_times.push_back(at);
  }
  r.alive = false;
}

// Needs HoldViewer running on the relays, for it sends the probe back up. A dead relay lowers the
// count and does not fail the run.
awaitable<std::size_t> ProbeAll() {
  // shared with the probes: one still under way when time runs out outlives this frame
  auto good = std::make_shared<std::size_t>(0);
  co_await bench::InTurns(
      run->relays.size(), opt.openers,
      [good](std::size_t i) -> awaitable<std::string> {
        Relay& r = *run->relays[i];
        // The relay's id makes every probe different, so bytes that belong to another relay do not
        // pass the comparison.
        std::uint64_t probe[2] = {r.id, 0x5eed};
        std::uint64_t back[2] = {0, 0};
        // The VNC socket must be set by now; OpenAll waits for that on each relay it opens.
        auto [wec, wn] = co_await asio::async_write(*r.vnc, asio::buffer(probe, 16), use_tuple);
        if (!wec) {
          auto [rec, rn] = co_await asio::async_read(*r.vnc, asio::buffer(back, 16), use_tuple);
          if (!rec && std::memcmp(probe, back, 16) == 0) ++*good;
        }
        // Empty even when the probe failed, because the outcome is told by the count alone.
        co_return "";
      },
      std::chrono::milliseconds(60000));
  co_return *good;
}

}  // namespace tarn::load
