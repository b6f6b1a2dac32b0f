// The relay handler: its construction, and the admission of a viewer (the
// upgrade check, the resolver, the handshake and the dial), then the relay's
// two pumps, each a task of its own.
#include "relay/websocket_vnc_proxy_handler.hpp"

#include "relay/pumps.hpp"

#include "net/dial.hpp"
#include "net/query_reader.hpp"
#include "relay/duration_text.hpp"
#include "relay/relay_counters.hpp"
#include "relay/vnc_login.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <exception>
#include <stdexcept>

namespace tarn::relay {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// The text of a thrown error, for the lines that report it.
std::string WhatWasThrown(const std::exception_ptr& e) {
  std::string what = net::ThrownText(e);
  return what.empty() ? "unknown error" : what;
}

}  // namespace

WebsocketVncProxyHandler::WebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg)
    : logger(std::move(cfg.Logger)),
      events(std::move(cfg.Events)),
      timeout(cfg.Timeout.count() > 0 ? cfg.Timeout : std::chrono::nanoseconds(10s)),
      upheader(std::move(cfg.UpgradeHeader)),
      getBackend(std::move(cfg.GetBackend)),
      gate(std::move(cfg.Gate)),
      place(std::move(cfg.Place)),
      checkTarget(std::move(cfg.CheckTarget)),
      maxDuration(cfg.MaxDuration),
      idleTimeout(cfg.IdleTimeout),
      rules(cfg.Rules),
      listSessions(cfg.ListSessions),
      registry(std::make_shared<RelayRegistry>()),
      sweep(std::make_shared<KeepaliveSweep>(ex, registry, timeout, std::move(cfg.ReturnFreedMemory))),
      limits(std::make_shared<LimitWatch>(ex)) {
  upgrader.buffer_size = 2048;
  upgrader.max_message = cfg.MaxMsgSize > 0 ? static_cast<std::size_t>(cfg.MaxMsgSize) : 65535;
  upgrader.timeout = timeout;
  upgrader.subprotocols = {"binary"};
  upgrader.check_origin = std::move(cfg.CheckOrigin);
}

std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg) {
  if (!cfg.GetBackend) throw std::invalid_argument("GetBackend is required");
  auto h = std::make_shared<WebsocketVncProxyHandler>(std::move(ex), std::move(cfg));
  h->sweep->Start();
  h->limits->Start();
  return h;
}

void WebsocketVncProxyHandler::Close() {
  sweep->Stop();
  limits->Stop();
}

std::string MaskToken(std::string_view target) {
  // Every pair that reads as token (t%6Fken too) keeps its name and loses its value.
  std::string out;
  std::size_t copied = 0;
  net::ForEachQueryPair(target, [&](const net::QueryPair& pair) {
    const std::size_t eq = pair.raw.find('=');
    if (!pair.name_ok || pair.name != "token" || eq == std::string_view::npos) return;
    const auto at = static_cast<std::size_t>(pair.raw.data() - target.data());
    out.append(target.substr(copied, at + eq + 1 - copied));
    out.append("***");
    copied = at + pair.raw.size();
  });
  out.append(target.substr(copied));
  return out;
}

asio::awaitable<void> WebsocketVncProxyHandler::ServeHTTP(net::HttpExchange& ex) {
  const auto start = std::chrono::steady_clock::now();
  // counted until this request is refused or its relay registered (this frame's end), so a drain waits for it
  struct Admission {
    std::shared_ptr<std::atomic<std::int64_t>> count;
    explicit Admission(std::shared_ptr<std::atomic<std::int64_t>> c) : count(std::move(c)) {
      count->fetch_add(1, std::memory_order_relaxed);
    }
    ~Admission() { count->fetch_sub(1, std::memory_order_relaxed); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
  } const admission(admitting);
  const net::HttpRequest& req = ex.request;
  auto refuse = [&](Refusal why) {
    ex.response.set(http::field::connection, "close");
    if (events) events->Refused(req, why);
  };

  auto up = req.head.find(http::field::upgrade);
  const std::string_view upgrade = up == req.head.end() ? std::string_view{} : std::string_view(up->value());
  if (!boost::beast::iequals(upgrade, "websocket")) {
    refuse(Refusal::kNotWebsocket);
    if (logger) logger->Errorf(fmt::format("not websocket: client={}, upgrade={}", req.RemoteAddr(), upgrade));
    co_return;
  }

  // kept until this request's relay has ended (handed to its target pump)
  GateAnswer gated;
  if (gate) {
    gated = co_await gate(ex);
    if (!gated.admitted) {
      refuse(Refusal::kGate);
      co_return;
    }
  }

  BackendAnswer backend = co_await getBackend(req);
  if (backend.err) {
    refuse(Refusal::kNoBackend);
    if (logger)
      logger->Errorf(fmt::format("cannot get backend: client={}, url={}, err={}", req.RemoteAddr(),
                                 MaskToken(req.head.target()), *backend.err));
    co_return;
  }
  if (backend.addr.empty()) {
    refuse(Refusal::kNoBackend);
    if (logger)
      logger->Errorf(fmt::format("no backend: client={}, url={}", req.RemoteAddr(), MaskToken(req.head.target())));
    co_return;
  }
  // kept, as the gate's hold is, until this request's relay has ended
  PlaceAnswer placed;
  if (place) {
    placed = co_await place(ex, backend);
    if (!placed.admitted) {
      refuse(Refusal::kPlace);
      co_return;
    }
  }
  if (events) events->Admitted(req, backend.addr);

  auto upgraded = co_await upgrader.Upgrade(ex, upheader);
  if (!upgraded.conn) {
    if (!ex.taken_over()) ex.response.set(http::field::connection, "close");
    if (events) events->Refused(req, Refusal::kHandshake);
    if (logger)
      logger->Errorf(
          fmt::format("cannot upgrade to websocket: client={}, err={}", req.RemoteAddr(), upgraded.err.text()));
    co_return;
  }
  auto source = std::move(upgraded.conn);

  if (logger)
    logger->Infof(fmt::format("connecting to the VNC backend '{}' for '{}', url={}", backend.addr, req.RemoteAddr(),
                              MaskToken(req.head.target())));
  const auto dial_start = std::chrono::steady_clock::now();
  // without a target check every address passes
  net::DialResult dial = co_await net::Dial(backend.addr, timeout, checkTarget);
  if (dial.denied) {
    if (events) events->TargetDenied(req, backend.addr);
    if (logger) logger->Errorf(dial.err.text());
    // the viewer learns no more than from a failed dial
    source->CloseWith(1011, "cannot connect to the backend");
    co_return;
  }
  RelayCounters::Mine().dial_seconds.Observe(std::chrono::steady_clock::now() - dial_start);
  if (dial.err) {
    RelayCounters::Mine().dial_failures.Add();
    if (events) events->DialFailed(req, backend.addr, dial.err);
    if (logger)
      logger->Errorf(fmt::format("cannot connect to the VNC backend '{}': {}", backend.addr, dial.err.text()));
    // 1011: the server met a condition that kept it from serving the viewer
    source->CloseWith(1011, "cannot connect to the backend");
    co_return;
  }
  // With the backend's password the gateway logs in to the VNC server itself
  // and offers the viewer no security at all: the password never reaches the
  // browser. A refused login is, to the viewer, a server that cannot be reached.
  const bool logged_in = !backend.vnc_password.empty();
  std::vector<std::uint8_t> viewer_first, server_first;
  if (logged_in) {
    VncLoginResult login = co_await LogInToVncServer(*dial.conn, std::move(backend.vnc_password), timeout);
    if (login.err) {
      RelayCounters::Mine().dial_failures.Add();
      if (events) events->DialFailed(req, backend.addr, login.err);
      if (logger)
        logger->Errorf(fmt::format("cannot connect to the VNC backend '{}': {}", backend.addr, login.err.text()));
      source->CloseWith(1011, "cannot connect to the backend");
      co_return;
    }
    ViewerNoneResult offered = co_await OfferViewerNone(source, timeout);
    if (offered.err) {
      if (logger) logger->Errorf(fmt::format("viewer '{}': {}", req.RemoteAddr(), offered.err.text()));
      // 1002: the viewer broke the protocol's handshake
      source->CloseWith(1002, "RFB handshake failed");
      co_return;
    }
    server_first = std::move(login.leftover);
    viewer_first = std::move(offered.leftover);
  }
  if (logger)
    logger->Infof(fmt::format("connected to the VNC backend '{}' for '{}', cost={}", backend.addr, req.RemoteAddr(),
                              DurationText(std::chrono::steady_clock::now() - start)));
  if (events) events->Opened(req, backend.addr);
  // the request's head and note are of no more use while the relay runs
  ex.request.head = {};
  ex.request.note.reset();

  RelayCounters::Mine().relays_opened.Add();
  SessionFacts facts;
  facts.id = NextSessionId();
  facts.max_duration = backend.max_duration.value_or(maxDuration);
  facts.idle_timeout = backend.idle_timeout.value_or(idleTimeout);
  facts.watched = listSessions || facts.idle_timeout.count() > 0;
  facts.rules = backend.rules.Over(rules);
  if (facts.watched) {
    const auto now = std::chrono::steady_clock::now();
    facts.name = std::move(backend.name);
    facts.target_text = backend.addr;
    facts.started =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start);
  }
  auto p = std::make_shared<peer>(logger, events, std::move(source), std::move(*dial.conn), start, req.remote,
                                  std::move(facts));
  p->logged_in = logged_in;
  if (logged_in) {
    p->viewer_first = std::move(viewer_first);
    p->server_first = std::move(server_first);
  }
  if (p->Rules().FiltersServer())
    p->server_filter = std::make_unique<ServerFilter>(
        p->Rules(), logged_in ? RfbServerReader::From::kServerInit : RfbServerReader::From::kVersion);
  registry->Add(p);
  if (placed.place) placed.place->Registered(p->Id());
  if (listSessions && events) events->Registered(p->View(std::chrono::steady_clock::now()));
  const bool limited = p->Limited();
  if (limited) limits->Add(p);
  // an error thrown in this pump ends this relay alone, as a failed read would
  asio::co_spawn(p->source->get_executor(), readSource(p), [p, events = events](std::exception_ptr e) {
    if (!e) return;
    const std::string what = WhatWasThrown(e);
    if (events) events->PumpFailed(EndedBy::kViewer, p->SourceAddr(), what);
    p->Close(EndedBy::kViewer, net::Error(what));
  });
  // The target pump runs as a task of its own: the request's coroutines (its
  // head, the resolver's answer, the handshake, the dial) end here, and an idle
  // relay holds only its two pumps. The relay leaves the registry however the
  // target pump ends, and the gate's hold goes with it; an error thrown there
  // ends this relay alone.
  asio::co_spawn(p->source->get_executor(), readTarget(p),
                 [registry = registry, limits = limits, events = events, p, limited, hold = std::move(gated.hold),
                  place = std::move(placed.place)](std::exception_ptr e) {
                   registry->Remove(*p);
                   if (limited) limits->Ended();
                   if (!e) return;
                   const std::string what = WhatWasThrown(e);
                   if (events) events->PumpFailed(EndedBy::kVncServer, p->TargetAddr(), what);
                   p->Close(EndedBy::kVncServer, net::Error(what));
                 });
}

}  // namespace tarn::relay
