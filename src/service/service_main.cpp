#include "service/service_main.hpp"

#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/line_writer.hpp"
#include "net/tls_client_context.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"
#include "service/backend/backend_resolver.hpp"
#include "service/backend/service_counters.hpp"
#include "service/fleet/fleet_places.hpp"
#include "service/fleet/fleet_sessions.hpp"
#include "service/fleet/store_gate.hpp"
#include "service/free_heap.hpp"
#include "service/io_context_pool.hpp"
#include "service/operations/audit_lines.hpp"
#include "service/operations/operations_server.hpp"
#include "service/output/relay_error_lines.hpp"
#include "service/output/stdout_line.hpp"
#include "service/policy/client_counters.hpp"
#include "service/policy/client_gate.hpp"
#include "service/policy/name_places.hpp"
#include "service/policy/session_policy.hpp"
#include "service/settings/settings.hpp"
#include "service/tls/tls_listener.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace tarn::service {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every relay holds two descriptors: take as many as the system allows.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit simply stays
  }
}

// Waits until `done()` holds or `until` has come, looking every 20 ms.
asio::awaitable<void> WaitFor(asio::steady_timer& timer, std::chrono::steady_clock::time_point until,
                              const std::function<bool()>& done) {
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
    co_await timer.async_wait(use_tuple);
  }
}

// The drain: on SIGTERM or SIGINT the viewers' listener stops accepting and
// readiness turns, idle connections close, and the relays go on until the
// last has ended, the grace is over or a second signal comes; then every
// relay left gets the normal close and serving ends.
asio::awaitable<void> DrainOnSignal(asio::signal_set& signals, std::chrono::seconds grace, net::HttpServer& server,
                                    relay::WebsocketVncProxyHandler& handler, Readiness& readiness) {
  auto [ec, sig] = co_await signals.async_wait(use_tuple);
  if (ec) co_return;
  readiness.draining.store(true);
  server.Drain();

  auto again = std::make_shared<bool>(false);
  signals.async_wait([again](const boost::system::error_code& e, int) { *again = !e; });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // a viewer still being admitted (its backend call, handshake or dial under way) would become a relay: it counts too
  co_await WaitFor(timer, std::chrono::steady_clock::now() + grace, [&] {
    if (*again) return true;
    const ServiceTotals calls = ReadServiceCounters();
    return handler.Connections() == 0 && handler.Admitting() == 0 &&
           calls.backend_calls_started == calls.backend_calls_ended;
  });

  // the sweep's shutdown sends each relay left 1000 "close"; its pumps then end
  handler.Close();
  co_await WaitFor(timer, std::chrono::steady_clock::now() + 2s, [&] { return handler.Connections() == 0; });
  // the last close frames were queued as their pumps ended: let them leave
  timer.expires_after(100ms);
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> EndBansEverySecond(asio::steady_timer& timer, ClientGate& gate) {
  for (;;) {
    timer.expires_after(1s);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    gate.EndBans();
  }
}

// One gate of two: `first` refuses before `second` is asked; an admitted
// request keeps both holds. Either may be empty, and both empty is none.
relay::GateFunc GatesInOrder(relay::GateFunc first, relay::GateFunc second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first),
          second = std::move(second)](net::HttpExchange& ex) -> asio::awaitable<relay::GateAnswer> {
    relay::GateAnswer a = co_await first(ex);
    if (!a.admitted) co_return a;
    relay::GateAnswer b = co_await second(ex);
    if (!b.admitted || !a.hold) co_return b;
    if (!b.hold) co_return relay::GateAnswer{true, std::move(a.hold)};
    co_return relay::GateAnswer{true, std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                                          std::move(a.hold), std::move(b.hold))};
  };
}

}  // namespace

int vnc(const Settings& settings) {
  const OperationsSettings& ops = settings.operations;
  const SessionsSettings& ses = settings.sessions;
  // a viewer that vanishes mid-write must not end the process
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  IoContextPool pool(std::thread::hardware_concurrency());
  asio::io_context& main_ctx = pool.main();

  // Outlives the handler and ends its calls before the contexts go.
  RespOptions backend_limits;
  if (ops.max_backend_calls) backend_limits.max_in_flight = *ops.max_backend_calls;
  std::unique_ptr<TlsListener> tls;
  if (settings.tls) {
    // a file that does not load stops the start, before any listener opens
    if (std::string err = CheckBackendTlsFiles(*settings.tls); !err.empty()) {
      StderrLine(err);
      return 1;
    }
    backend_limits.tls = {settings.tls->backend_ca, settings.tls->backend_certificate,
                          settings.tls->backend_private_key};
    if (settings.tls->ServesTls()) {
      auto started = TlsListener::Start(*settings.tls);
      if (!started.listener) {
        StderrLine(started.error);
        return 1;
      }
      tls = std::move(started.listener);
    }
  }
  // [fleet]: the relays listed and ended across instances through the shared store
  net::SslCtxPtr store_tls;
  std::shared_ptr<fleet::FleetSessions> fleet_sessions;
  std::shared_ptr<fleet::StoreClient> store;
  std::shared_ptr<fleet::FleetPlaces> fleet_places;
  // [sessions] max_sessions_per_name (or the backend's own): this instance's
  // places of names; a session that makes way is ended through the handler, made below
  auto handler_ref = std::make_shared<std::weak_ptr<relay::WebsocketVncProxyHandler>>();
  std::shared_ptr<LocalNamePlaces> names;
  if (ses.max_sessions_per_name || ses.limits_from_backend)
    names = std::make_shared<LocalNamePlaces>([handler_ref](std::uint64_t relay) {
      if (auto h = handler_ref->lock()) h->CloseSession(relay, kReplacedCode, std::string(kReplacedReason));
    });
  Readiness readiness;
  if (settings.fleet) {
    const FleetSettings& f = *settings.fleet;
    // a file that does not load stops the start; a store that is down does not
    if (std::string err = CheckFleetTlsFiles(f); !err.empty()) {
      StderrLine(err);
      return 1;
    }
    if (f.store.tls) {
      auto made = net::MakeTlsClientContext(f.store_ca, f.store_certificate, f.store_private_key);
      if (!made.ctx) {
        StderrLine(fmt::format("conf.ini [fleet] store_ca: {}", made.error));
        return 1;
      }
      store_tls = std::move(made.ctx);
    }
    fleet::FleetOptions options;
    options.instance = InstanceName(f, settings.Port);
    options.lease = f.lease;
    options.store_timeout = f.store_timeout;
    fleet_sessions = std::make_shared<fleet::FleetSessions>(pool.executors().front(), options);
    fleet::PlacesOptions places;
    places.instance = options.instance;
    places.lease = f.lease;
    places.store_timeout = f.store_timeout;
    if (settings.clients) places.clients = settings.clients->limits;
    places.closed_when_down = f.when_store_down == WhenStoreDown::kClosed;
    if (!names) names = std::make_shared<LocalNamePlaces>([](std::uint64_t) {});
    fleet_places = std::make_shared<fleet::FleetPlaces>(pool.executors().front(), std::move(places), names);
    fleet::StoreClientOptions client;
    client.address = f.store;
    client.tls_context = store_tls.get();
    client.channels = {std::string(fleet::kEndsChannel)};
    // weak: the sessions hold the client, which must not hold them back
    std::weak_ptr<fleet::FleetSessions> weak = fleet_sessions;
    client.on_message = [weak](std::string_view channel, std::string_view payload) {
      if (auto fs = weak.lock()) fs->OnMessage(channel, payload);
    };
    std::weak_ptr<fleet::FleetPlaces> weak_places = fleet_places;
    client.on_state = [weak, weak_places, &readiness, closed = f.when_store_down == WhenStoreDown::kClosed](bool up) {
      if (closed) readiness.store_down.store(!up);
      if (auto fs = weak.lock()) fs->OnState(up);
      if (auto fp = weak_places.lock()) fp->OnState(up);
    };
    // down until it has answered once
    if (f.when_store_down == WhenStoreDown::kClosed) readiness.store_down.store(true);
    store = std::make_shared<fleet::StoreClient>(pool.executors().front(), std::move(client));
  }
  BackendClient backend{settings.Server, settings.KEY, backend_limits};
  relay::ProxyConfig cfg;
  cfg.CheckOrigin = [](const net::HttpRequest&) { return true; };
  // [clients] limits: a gate before the backend, its outcomes counted toward bans
  std::shared_ptr<ClientGate> client_gate;
  if (settings.clients && settings.clients->Limits())
    client_gate = std::make_shared<ClientGate>(settings.clients->limits);
  // with [fleet] the store counts the fleet's clients too
  const bool closed_when_down = settings.fleet && settings.fleet->when_store_down == WhenStoreDown::kClosed;
  OutcomeFunc outcomes = !client_gate   ? OutcomeFunc{}
                         : fleet_places ? fleet::FleetOutcomes(client_gate, fleet_places)
                                        : OutcomesTo(client_gate);
  cfg.GetBackend = ResolverFor(backend, std::move(outcomes), ses.limits_from_backend, ses.credentials_from_backend);
  relay::GateFunc client_check = !client_gate   ? relay::GateFunc{}
                                 : fleet_places ? fleet::FleetClientGate(client_gate, fleet_places, closed_when_down)
                                                : GateFor(client_gate);
  // [sessions] origins first: a page refused there spends none of its client's allowance
  cfg.Gate = GatesInOrder(ses.origins ? OriginGate(*ses.origins) : relay::GateFunc{}, std::move(client_check));
  // a named session's place, once the backend has admitted it: the fleet's count, or this instance's
  if (ses.max_sessions_per_name || ses.limits_from_backend)
    cfg.Place = NamePlace(
        fleet_places ? std::static_pointer_cast<NamePlaces>(fleet_places) : std::static_pointer_cast<NamePlaces>(names),
        ses.max_sessions_per_name, ses.replace_when_name_full);
  if (store && settings.fleet->when_store_down == WhenStoreDown::kClosed)
    cfg.Gate = GatesInOrder(fleet::ClosedWhileStoreDown(store), std::move(cfg.Gate));
  cfg.ReturnFreedMemory = service::ReturnFreeHeap;
  // always present, so that a pump's thrown error is printed with no section configured
  auto listeners = std::make_shared<relay::EventFanOut>();
  listeners->Add(std::make_shared<RelayErrorLines>());
  if (ops.audit) listeners->Add(std::make_shared<AuditLines>());
  if (ses.targets) {
    cfg.CheckTarget = TargetCheck(*ses.targets);
    listeners->Add(std::make_shared<TargetDenials>());
  }
  if (ses.max_duration) cfg.MaxDuration = *ses.max_duration;
  if (ses.idle_timeout) cfg.IdleTimeout = *ses.idle_timeout;
  cfg.Rules = ses.rules;
  // the listing's facts are kept only where someone can ask for them: here, or in the fleet's store
  cfg.ListSessions = (ses.admin_token && ops.metrics) || fleet_sessions;
  if (fleet_sessions) listeners->Add(fleet_sessions);
  cfg.Events = listeners;
  auto handler = relay::NewWebsocketVncProxyHandler(main_ctx.get_executor(), std::move(cfg));
  *handler_ref = handler;
  if (fleet_sessions) {
    std::weak_ptr<fleet::FleetPlaces> weak_places = fleet_places;
    fleet_sessions->OnPlaceEnd([weak_places](std::uint64_t seq) {
      auto fp = weak_places.lock();
      return fp && fp->EndPlace(seq);
    });
    std::weak_ptr<fleet::FleetSessions> weak_sessions = fleet_sessions;
    fleet_places->Start(store, [weak_sessions](const std::string& instance, std::uint64_t seq) {
      if (auto fs = weak_sessions.lock()) fs->SendPlaceEnd(instance, seq);
    });
    fleet_sessions->Start(store, handler);
  }

  net::HttpRouter router;
  router.Handle("/websockify", [handler](net::HttpExchange& ex) { return handler->ServeHTTP(ex); });

  net::HttpServerOptions server_limits;
  if (ops.head_timeout) server_limits.head_timeout = *ops.head_timeout;
  if (tls) server_limits.tls = &tls->holder();
  if (settings.clients) {
    server_limits.clients.trusted = settings.clients->trusted_proxies;
    server_limits.clients.proxy_protocol = settings.clients->proxy_protocol;
    server_limits.clients.forwarded_rejected = [] { ClientCounters::Mine().forwarded_rejected.Add(); };
  }
  net::HttpServer server(main_ctx, router, server_limits);
  server.SetWorkers(pool.executors());
  const auto port = static_cast<std::uint16_t>(settings.Port);
  if (net::Error err = ops.address ? server.Listen(*ops.address, port) : server.Listen(port)) {
    StderrLine(err.text());
    return 1;
  }

  std::optional<OperationsServer> operations;
  if (ops.metrics) {
    OperationsExtras extras;
    extras.admin_token = ses.admin_token;
    extras.policy_outcomes = ses.origins || ses.targets;
    extras.names_limited = ses.max_sessions_per_name || ses.limits_from_backend;
    extras.session_rules = ses.rules.FiltersViewer() || ses.rules.FiltersServer() || ses.limits_from_backend;
    extras.backend_calls_max = backend_limits.max_in_flight;
    if (fleet_sessions) {
      extras.sessions = fleet_sessions;
      extras.fleet = [store, fleet_sessions] { return FleetFigures{store->Up(), fleet_sessions->SessionsSeen()}; };
    }
    operations.emplace(main_ctx, readiness, handler, settings.clients.has_value(), std::move(extras));
    if (tls) operations->AppendMetricsFrom([&tls = *tls](std::string& out) { tls.AppendMetrics(out); });
    if (net::Error err = operations->Listen(*ops.metrics)) {
      StderrLine(err.text());
      return 1;
    }
    asio::co_spawn(operations->executor(), operations->Serve(), [&](std::exception_ptr, net::Error err) {
      // the operators lose their view, the viewers keep their service
      if (!readiness.draining.load()) StderrLine(err ? err.text() : "serving ended");
    });
  }

  // with a served certificate SIGHUP reloads it; without, SIGHUP keeps its default
  std::optional<asio::signal_set> reload_signal;
  if (tls) {
    reload_signal.emplace(main_ctx, SIGHUP);
    asio::co_spawn(main_ctx, tls->ReloadOnSignal(*reload_signal), asio::detached);
  }

  // without a drain the signals keep their default: they end the process
  std::optional<asio::signal_set> signals;
  int status = 0;
  if (ops.drain) {
    signals.emplace(main_ctx, SIGTERM, SIGINT);
    asio::co_spawn(main_ctx, DrainOnSignal(*signals, *ops.drain, server, *handler, readiness),
                   [&](std::exception_ptr) { pool.Stop(); });
  }

  // each ban's end is a line of its own, looked for once a second
  std::optional<asio::steady_timer> ban_clock;
  if (client_gate && client_gate->table().limits().ban_failures > 0) {
    ban_clock.emplace(main_ctx);
    asio::co_spawn(main_ctx, EndBansEverySecond(*ban_clock, *client_gate), asio::detached);
  }

  readiness.accepting.store(true);
  asio::co_spawn(server.executor(), server.Serve(), [&](std::exception_ptr, net::Error err) {
    readiness.accepting.store(false);
    // a drain closed the listener on purpose and ends the process itself
    if (readiness.draining.load()) return;
    StderrLine(err ? err.text() : "serving ended");
    status = 1;
    pool.Stop();
  });

  pool.Run();
  if (fleet_sessions) fleet_sessions->Stop();
  if (fleet_places) fleet_places->Stop();
  if (store) store->Stop();
  return status;
}

}  // namespace tarn::service
