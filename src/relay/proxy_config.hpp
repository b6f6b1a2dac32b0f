// The relay's option record and its seams: the logger, the resolver that
// says where a viewer's VNC server is, the gate asked before it, and the
// listener of what happened.
#pragma once

#include "net/dial.hpp"
#include "net/http_request.hpp"
#include "net/http_router.hpp"
#include "relay/relay_events.hpp"
#include "relay/secret.hpp"
#include "relay/session_rules.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::relay {

// printf-style logging seam; the relay only calls Errorf and Infof.  The
// arguments arrive already formatted into one text.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(const std::string& msg) = 0;
  virtual void Errorf(const std::string& msg) = 0;
  virtual void Infof(const std::string& msg) = 0;
  virtual void Warnf(const std::string& msg) = 0;
};

// The silent default: every operation does nothing.
class noopLogger final : public Logger {
 public:
  void Debugf(const std::string&) override {}
  void Errorf(const std::string&) override {}
  void Infof(const std::string&) override {}
  void Warnf(const std::string&) override {}
};

// What a resolver answers: the VNC address ("host:port"), or an error.  An
// empty address and an error are both refusals.
struct BackendAnswer {
  std::string addr;
  std::optional<std::string> err;
  std::string name;  // the viewer's name, as the sessions listing shows it
  // This session's own limits, in place of the handler's when set.
  std::optional<std::chrono::nanoseconds> max_duration;
  std::optional<std::chrono::nanoseconds> idle_timeout;
  // How many sessions this viewer's name may hold at once, in place of the service's when set.
  std::optional<std::uint32_t> max_sessions_per_name;
  // This session's own rules (view-only, shared, clipboard), each in place of the handler's when set.
  SessionRulesFromBackend rules;
  // The VNC server's password, when the gateway logs in for the viewer: used
  // once, for the server's challenge, and wiped; empty: the viewer logs in itself.
  Secret vnc_password;
};

// The gate's word on a request, asked before the backend is. A refusal has
// filled the exchange's response (status, fields, body); `hold` is kept for
// as long as the request is served, its relay included (a client's place
// among its open relays, say).
struct GateAnswer {
  bool admitted = true;
  std::shared_ptr<void> hold;
};
// The gate may suspend (a shared store may count for it); it runs on the request's own executor.
using GateFunc = std::function<boost::asio::awaitable<GateAnswer>(net::HttpExchange&)>;

// A session's place, taken once the backend has admitted the viewer and kept
// while its relay lasts; told the relay's id once the relay is registered, so
// that whoever keeps the places can end that relay.
class SessionPlace {
 public:
  virtual ~SessionPlace() = default;
  virtual void Registered(std::uint64_t id) = 0;
};
// The place's word on a request, asked with the backend's answer before the
// handshake. A refusal has filled the exchange's response.
struct PlaceAnswer {
  bool admitted = true;
  std::shared_ptr<SessionPlace> place;
};
using PlaceFunc = std::function<boost::asio::awaitable<PlaceAnswer>(net::HttpExchange&, const BackendAnswer&)>;

// The resolver may suspend (it waits on the backend); it is called on the
// request's own executor, once per request, before the handshake.
using GetBackendFunc = std::function<boost::asio::awaitable<BackendAnswer>(const net::HttpRequest&)>;
using CheckOriginFunc = std::function<bool(const net::HttpRequest&)>;
using CheckTargetFunc = net::AddressCheck;

struct ProxyConfig {
  std::shared_ptr<relay::Logger> Logger;     // null: noopLogger
  std::int64_t MaxMsgSize = 0;               // <= 0: 65535
  std::chrono::nanoseconds Timeout{0};       // <= 0: 10 s
  boost::beast::http::fields UpgradeHeader;  // extra 101 response headers
  CheckOriginFunc CheckOrigin;               // empty: same-origin rule
  GetBackendFunc GetBackend;                 // required
  GateFunc Gate;                             // empty: every request goes on to the resolver
  PlaceFunc Place;                           // empty: every admitted request goes on to the handshake
  std::shared_ptr<RelayEvents> Events;       // null: nobody listens
  // Asked of each address a target resolved to, before it is dialled: the
  // host as the backend wrote it, the address and the port. Empty: any.
  CheckTargetFunc CheckTarget;
  // Every relay's limits, met when they come due (the earlier one names the close); zero: none.
  std::chrono::nanoseconds MaxDuration{0};  // from the request's arrival
  std::chrono::nanoseconds IdleTimeout{0};  // since the viewer's last input, read as RFB
  // What every viewer may do, unless its backend reply says otherwise; the default filters nothing.
  SessionRules Rules;
  // Keep each relay's byte counts and last viewer byte for Sessions(); off,
  // the pumps count nothing per relay.
  bool ListSessions = false;
  // Called by the sweep after a wave of relays has ended, so that the process
  // can hand the heap they used back to the system; empty: nothing is done.
  std::function<void()> ReturnFreedMemory;
};

}  // namespace tarn::relay
