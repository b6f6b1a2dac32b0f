// What happened to a viewer's request and its relay, told in types as it
// happens: the service's audit line, counters and session list listen here;
// nothing reads meaning from log text.
#pragma once

#include "net/http_request.hpp"
#include "net/net_error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::relay {

// Why a request on the route got no relay before its handshake.
enum class Refusal {
  kNotWebsocket,  // no "Upgrade: websocket"
  kGate,          // the gate answered for it before the backend was asked
  kNoBackend,     // the resolver gave no address, or an error
  kPlace,         // admitted by the backend, but no place was left for the session
  kHandshake,     // the opening handshake failed
};

// Who ended a relay.
enum class EndedBy {
  kViewer,     // the viewer's side: its close, a read or write error on it
  kVncServer,  // the VNC server's side
  kShutdown,   // the handler was closed
  kService,    // a session limit or an operator; the error says which
};

// One open relay as an operator's listing shows it.
struct SessionView {
  std::uint64_t id = 0;
  std::string name;
  std::string client;
  std::string target;
  std::chrono::system_clock::time_point started;
  std::chrono::nanoseconds idle{0};  // since the viewer's last input (or last byte)
  std::uint64_t bytes_to_vnc = 0;
  std::uint64_t bytes_to_viewer = 0;
};

// One relay's end: both ends, how long it ran, and why it ended.
struct RelayEnd {
  std::uint64_t id = 0;  // the relay's id, as the listing gives it
  std::string source;    // the viewer, as the close line prints it
  std::string target;    // the VNC server
  std::chrono::nanoseconds duration{0};
  EndedBy by = EndedBy::kShutdown;
  std::string from;  // the address of the side that ended it; empty at shutdown
  net::Error err;    // none: ended without an error
  // Set when the viewer's RFB stream stopped being read for an idle limit: why.
  std::string input_note;
};

// The relay's close line, "close VNC: source=..., target=..., duration=...,
// from=..., err=..." (then ", input=..." when the RFB reading stopped), as
// the logger and the audit print it.
std::string CloseLine(const RelayEnd& end);

// The listener; every call may come from any network thread, never under a
// lock of the relay's, and must not wait.
class RelayEvents {
 public:
  virtual ~RelayEvents() = default;
  virtual void Refused(const net::HttpRequest& /*req*/, Refusal /*why*/) {}
  // The resolver named `target`; the handshake and the dial come next.
  virtual void Admitted(const net::HttpRequest& /*req*/, std::string_view /*target*/) {}
  virtual void DialFailed(const net::HttpRequest& /*req*/, std::string_view /*target*/, const net::Error& /*err*/) {}
  // No address of `target` passed the target check: nothing was dialled.
  virtual void TargetDenied(const net::HttpRequest& /*req*/, std::string_view /*target*/) {}
  virtual void Opened(const net::HttpRequest& /*req*/, std::string_view /*target*/) {}
  // A relay entered the registry, told only when the handler keeps the
  // listing's facts (ListSessions): the relay as the listing shows it.
  virtual void Registered(const SessionView& /*session*/) {}
  virtual void Closed(const RelayEnd& /*end*/) {}
  // An error thrown in a pump (not an I/O error) ended the relay: `side` is the
  // end that pump reads, `addr` its address, `what` the error's text.
  virtual void PumpFailed(EndedBy /*side*/, std::string_view /*addr*/, std::string_view /*what*/) {}
};

// Several listeners as one, told in the order they were added.
class EventFanOut final : public RelayEvents {
 public:
  void Add(std::shared_ptr<RelayEvents> listener) { listeners_.push_back(std::move(listener)); }
  bool empty() const { return listeners_.empty(); }

  void Refused(const net::HttpRequest& req, Refusal why) override {
    for (auto& l : listeners_) l->Refused(req, why);
  }
  void Admitted(const net::HttpRequest& req, std::string_view target) override {
    for (auto& l : listeners_) l->Admitted(req, target);
  }
  void DialFailed(const net::HttpRequest& req, std::string_view target, const net::Error& err) override {
    for (auto& l : listeners_) l->DialFailed(req, target, err);
  }
  void TargetDenied(const net::HttpRequest& req, std::string_view target) override {
    for (auto& l : listeners_) l->TargetDenied(req, target);
  }
  void Opened(const net::HttpRequest& req, std::string_view target) override {
    for (auto& l : listeners_) l->Opened(req, target);
  }
  void Registered(const SessionView& session) override {
    for (auto& l : listeners_) l->Registered(session);
  }
  void Closed(const RelayEnd& end) override {
    for (auto& l : listeners_) l->Closed(end);
  }
  void PumpFailed(EndedBy side, std::string_view addr, std::string_view what) override {
    for (auto& l : listeners_) l->PumpFailed(side, addr, what);
  }

 private:
  std::vector<std::shared_ptr<RelayEvents>> listeners_;
};

}  // namespace tarn::relay
