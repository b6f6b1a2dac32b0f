// The relays of one load run and what the viewers and the VNC server do with
// them: open (connect, handshake, pair with the VNC end), read and answer
// pings, send, hold and probe. One run per process: `opt` and `run` are it.
#pragma once

#include "load_options.hpp"

#include "coroutine_waits.hpp"
#include "pattern_check.hpp"
#include "relay_ends.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace tarn::load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using bench::Clock;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One relay as this tool sees it: its viewer end and its VNC server end.
struct Relay : bench::RelayEnds {
  using RelayEnds::RelayEnds;
  // wss://: TLS over `viewer`, made by Connect; the viewer's bytes then go through it
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::vector<std::uint8_t> inbuf;
  bench::PatternChecker check;  // whichever end receives the bulk stream
  std::uint64_t sent = 0;
  bool alive = true;
  std::string why;
  std::vector<double> ping_times;  // held: when each ping arrived, seconds of Clock
};

struct Run {
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<Relay>> relays;
  bool greet_on_accept = false;  // admissions: the VNC server speaks first, like RFB
  bool stop = false;
  std::vector<double> samples_us;
};

extern Options opt;
extern Run* run;

// Where the viewers connect.
tcp::endpoint Target();

// The viewer's stream: TLS when the relay has it, the plain socket otherwise.
// Plain functions, not coroutines, so that the plain path costs one test more.
inline awaitable<std::tuple<boost::system::error_code, std::size_t>> ViewerReadSome(Relay& r, asio::mutable_buffer b) {
  if (r.tls) return r.tls->async_read_some(b, use_tuple);
  return r.viewer.async_read_some(b, use_tuple);
}
template <class Buffers>
awaitable<std::tuple<boost::system::error_code, std::size_t>> ViewerWrite(Relay& r, const Buffers& b) {
  if (r.tls) return asio::async_write(*r.tls, b, use_tuple);
  return asio::async_write(r.viewer, b, use_tuple);
}

// One read from the viewer's socket; data bytes go to on_data, pings are
// answered (queued in r.outbox and written here when `flush` is set).
template <class F>
awaitable<bool> ViewerRead(Relay& r, F&& on_data, bool flush = true);

// Sends `payload` upstream as one message (ws) or as raw bytes (tcp).
awaitable<bool> ViewerSend(Relay& r, std::span<const std::uint8_t> payload);

// Connects, with --tls-ca makes a full TLS handshake (the server's certificate
// checked, never a resumed session), and in ws mode performs the opening
// handshake; an error text or empty.
awaitable<std::string> Connect(Relay& r);

// Opens a relay and pairs it with the VNC connection it produced: the viewer
// sends its id, the VNC end answers with it.
awaitable<std::string> Open(Relay& r);

// The VNC server's side of one connection from a relay.
awaitable<void> ServeVnc(tcp::socket sock);

// Adds `n` relays to the run, each with a viewer read buffer of `inbuf` bytes.
void MakeRelays(std::size_t n, std::size_t inbuf);

// Opens relays [first, last) with `opt.openers` at a time; fails the run on any error.
awaitable<void> OpenAll(std::size_t first, std::size_t last);

// Viewer side of a held relay: answers pings, echoes the probe upstream.
awaitable<void> HoldViewer(Relay& r);

// A probe down and back through every relay; how many carried it unchanged.
awaitable<std::size_t> ProbeAll();

template <class F>
awaitable<bool> ViewerRead(Relay& r, F&& on_data, bool flush) {
  std::span<const std::uint8_t> got;
  std::vector<std::uint8_t> early;
  if (!r.leftover.empty()) {
    early.swap(r.leftover);
    got = early;
  } else {
    auto [ec, n] = co_await ViewerReadSome(r, asio::buffer(r.inbuf));
    if (ec) {
      r.why = "viewer read: " + ec.message();
      co_return false;
    }
    got = {r.inbuf.data(), n};
  }
  if (opt.ws) {
    if (std::string e = r.TakeFromRelay(got, on_data); !e.empty()) {
      r.why = std::move(e);
      co_return false;
    }
    if (r.close_received) {
      r.why = "the relay sent a close frame";
      co_return false;
    }
  } else {
    on_data(got);
  }
  if (flush && !r.outbox.empty()) {
    std::vector<std::uint8_t> w;
    w.swap(r.outbox);
    auto [ec, n] = co_await ViewerWrite(r, asio::buffer(w));
    if (ec) {
      r.why = "viewer write: " + ec.message();
      co_return false;
    }
  }
  co_return true;
}

}  // namespace tarn::load
