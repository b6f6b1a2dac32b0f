// One relay: a viewer's WebSocket (source) joined to a VNC server's TCP
// connection (target). Held by both pumps and the registry; torn down once.
#pragma once

#include "net/net_error.hpp"
#include "net/transport.hpp"
#include "net/websocket_endpoint.hpp"
#include "relay/proxy_config.hpp"
#include "relay/relay_events.hpp"
#include "relay/server_filter.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::relay {

// What the sessions listing and the limits know of a relay, given once when it is made.
struct SessionFacts {
  std::uint64_t id = 0;                           // unique for the life of the process
  std::string name;                               // the viewer's name, as the resolver gave it
  std::string target_text;                        // the VNC server as the backend named it
  std::chrono::system_clock::time_point started;  // for the listing's RFC 3339 time
  std::chrono::nanoseconds max_duration{0};       // <= 0: none
  std::chrono::nanoseconds idle_timeout{0};       // <= 0: none
  bool watched = false;                           // the pumps keep the counts and the last input
  SessionRules rules;                             // what the viewer may do
};

class peer : public std::enable_shared_from_this<peer> {
 public:
  // `logger` null: no close line is formatted; `events` null: nobody is told.
  // `client`: the viewer as its request named it (behind trusted proxies, the client they name).
  // A watched relay's last input starts at `start`.
  peer(std::shared_ptr<Logger> logger, std::shared_ptr<RelayEvents> events, std::shared_ptr<net::WebSocketConn> source,
       net::Transport target, std::chrono::steady_clock::time_point start, boost::asio::ip::tcp::endpoint client,
       SessionFacts facts = {});

  // Tears the relay down: closes the VNC connection, sends the viewer a
  // normal close and closes its connection, logs the end and tells the
  // listener. Only the first call acts; any thread may call it.
  void Close(EndedBy by, net::Error err);

  // Ended by the service (a session limit, an operator): the viewer gets
  // `code` and `reason`, and the close line gives the reason as the error.
  // False when the relay was already ending.
  bool CloseWith(std::uint16_t code, std::string reason);

  // True once Close or CloseWith has acted; any thread.
  bool Ending() const { return closed_.load() != 0; }

  // The time of the viewer's last input, or of its last byte when input is
  // not read (steady clock); for the idle limit and the sessions listing.
  std::chrono::steady_clock::time_point LastInput() const;
  void SetLastInput(std::chrono::steady_clock::time_point t);

  std::string SourceAddr() const;  // the viewer, as the close line prints it
  std::string TargetAddr() const;  // the VNC server

  // When the viewer's request came: the time limit counts from here.
  std::chrono::steady_clock::time_point Start() const { return start_; }
  std::uint64_t Id() const { return facts_.id; }
  const std::string& Name() const { return facts_.name; }
  std::chrono::system_clock::time_point Started() const { return facts_.started; }
  std::chrono::nanoseconds MaxDuration() const { return facts_.max_duration; }
  std::chrono::nanoseconds IdleTimeout() const { return facts_.idle_timeout; }
  bool Limited() const { return facts_.max_duration.count() > 0 || facts_.idle_timeout.count() > 0; }
  bool Watched() const { return facts_.watched; }
  const SessionRules& Rules() const { return facts_.rules; }

  // The pumps of a watched relay count what went on; relaxed, read only when an operator lists.
  void CountToVnc(std::uint64_t n) { bytes_to_vnc_.fetch_add(n, std::memory_order_relaxed); }
  void CountToViewer(std::uint64_t n) { bytes_to_viewer_.fetch_add(n, std::memory_order_relaxed); }
  // Why the viewer's RFB stream stopped being read; the first note stays. The source pump's strand only.
  void NoteInput(std::string note) {
    if (input_note_.empty()) input_note_ = std::move(note);
  }
  bool HasInputNote() const { return !input_note_.empty(); }

  // The relay as the listing shows it at `now`.
  SessionView View(std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<net::WebSocketConn> source;
  net::Transport target;  // the VNC server's connection, as dialled
  // Present when the session's rules must see the server's stream; both pumps use it, on the strand.
  std::unique_ptr<ServerFilter> server_filter;
  // Set when the gateway did both security handshakes itself: the streams
  // the pumps see start at the init messages, and what each peer sent past
  // its handshake goes on first.
  bool logged_in = false;
  std::vector<std::uint8_t> viewer_first;
  std::vector<std::uint8_t> server_first;

 private:
  bool End(EndedBy by, net::Error err, std::uint16_t code, std::string reason);

  std::atomic<std::int32_t> closed_{0};
  std::chrono::steady_clock::time_point start_;
  SessionFacts facts_;
  std::atomic<std::uint64_t> bytes_to_vnc_{0};
  std::atomic<std::uint64_t> bytes_to_viewer_{0};
  std::atomic<std::int64_t> last_input_{0};
  std::string input_note_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<RelayEvents> events_;
  boost::asio::ip::tcp::endpoint source_ep_;
  boost::asio::ip::tcp::endpoint target_ep_;
};

}  // namespace tarn::relay
