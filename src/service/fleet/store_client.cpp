#include "service/fleet/store_client.hpp"

#include "net/net_error.hpp"
#include "service/output/stdout_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <random>

namespace tarn::service::fleet {
namespace asio = boost::asio;

namespace {
enum Role : std::size_t { kCommands = 0, kSubscriber = 1 };
}  // namespace

struct StoreClient::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& executor, StoreClientOptions o)
      : ex(executor),
        strand(asio::make_strand(executor)),
        options(std::move(o)),
        name(MaskedStoreAddress(options.address)),
        // the pauses are awaited on the strand; the timers need no executor of their own
        timers{asio::steady_timer(executor), asio::steady_timer(executor)},
        rng(std::random_device{}()) {}

  asio::awaitable<void> Keep(Role role);
  asio::awaitable<void> Pause(Role role, std::chrono::milliseconds base);
  void SetReady(Role role, bool ready);
  void Line(const std::string& text) const {
    if (options.line) {
      options.line(text);
    } else {
      StderrLine(text);
    }
  }

  const asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  const StoreClientOptions options;
  const std::string name;  // the address with its password masked
  std::atomic<bool> stopping{false};
  std::atomic<bool> up_now{false};

  // On the strand.
  std::array<asio::steady_timer, 2> timers;
  std::array<std::shared_ptr<StoreConnection>, 2> current;  // open or opening
  std::array<bool, 2> ready{};
  bool up = false;
  bool stopped = false;
  bool told_down = false;    // a line said the store failed: the return gets one too
  std::string last_failure;  // a reconnect failing the same way again is no news
  std::minstd_rand rng;

  // Held only to copy or replace the pointer: callers on any thread find the command connection here.
  mutable std::mutex mu;
  std::shared_ptr<StoreConnection> commands;
};

asio::awaitable<void> StoreClient::State::Keep(Role role) {
  auto self = shared_from_this();
  auto backoff = options.backoff_first;
  StoreMessage on_message;
  if (role == kSubscriber && options.on_message) {
    // weak: the connection holding this callback is held by the state in turn
    on_message = [weak = weak_from_this()](std::string_view channel, std::string_view payload) {
      const auto st = weak.lock();
      if (st && !st->stopping.load()) st->options.on_message(channel, payload);
    };
  }
  while (!stopped) {
    StoreConnectionOptions co;
    co.tls_context = options.tls_context;
    co.max_reply_bytes = options.max_reply_bytes;
    co.name = name;
    if (role == kSubscriber) co.name += " (subscriber)";
    co.line = options.line;
    auto conn = StoreConnection::Create(ex, options.address, std::move(co));
    current[role] = conn;
    const auto deadline = StoreClock::now() + options.connect_timeout;
    std::string why = co_await conn->Open(deadline);
    if (why.empty() && role == kSubscriber) {
      const StoreReply r = co_await conn->Subscribe(options.channels, on_message, deadline);
      if (r.failed()) {
        why = r.text;
      } else if (!r.ok()) {
        why = "SUBSCRIBE: " + r.text;
      }
    }
    if (stopped) {
      conn->Close();
      break;
    }
    if (!why.empty()) {
      conn->Close();
      current[role].reset();
      if (why != last_failure) {
        last_failure = why;
        told_down = true;
        Line("store " + name + ": " + why);
      }
      co_await Pause(role, backoff);
      backoff = std::min(backoff * 2, options.backoff_last);
      continue;
    }
    backoff = options.backoff_first;
    SetReady(role, true);
    co_await conn->Closed();
    current[role].reset();
    if (stopped) break;
    SetReady(role, false);
    // a store that drops every connection at once is not dialled in a loop
    co_await Pause(role, options.backoff_first);
  }
}

asio::awaitable<void> StoreClient::State::Pause(Role role, std::chrono::milliseconds base) {
  // anywhere in the upper half of the wait, so that instances that lost the store together come back apart
  std::uniform_int_distribution<long long> pick(base.count() / 2, base.count());
  timers[role].expires_after(std::chrono::milliseconds(pick(rng)));
  // cancelled by Stop(), after which the loop ends
  co_await timers[role].async_wait(asio::as_tuple(asio::use_awaitable));
}

void StoreClient::State::SetReady(Role role, bool now_ready) {
  if (stopped) return;
  ready[role] = now_ready;
  if (role == kCommands) {
    std::lock_guard lock(mu);
    commands = now_ready ? current[role] : nullptr;
  }
  if (!now_ready) {
    // the connection's end had a line of its own, so the return gets one too
    told_down = true;
    // failures after going down are news; the other connection ending at the same moment makes them no newer
    if (up) last_failure.clear();
  }
  const bool now_up = ready[kCommands] && (options.channels.empty() || ready[kSubscriber]);
  if (now_up == up) return;
  up = now_up;
  up_now.store(now_up);
  if (now_up && told_down) {
    Line("store " + name + ": up");
    told_down = false;
    last_failure.clear();
  }
  if (options.on_state) options.on_state(now_up);
}

StoreClient::StoreClient(const asio::any_io_executor& ex, StoreClientOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))) {
  for (const Role role : {kCommands, kSubscriber}) {
    if (role == kSubscriber && state_->options.channels.empty()) continue;
    asio::co_spawn(state_->strand, state_->Keep(role), [st = state_](std::exception_ptr e) {
      // only a failed allocation gets here; the client stays down rather than taking the process with it
      if (e) st->Line("store " + st->name + ": the client stopped: " + net::ThrownText(e));
    });
  }
}

StoreClient::~StoreClient() { Stop(); }

bool StoreClient::Up() const { return state_->up_now.load(); }

asio::awaitable<StoreReply> StoreClient::Command(std::vector<std::string> args, StoreClock::time_point deadline) {
  std::shared_ptr<StoreConnection> conn;
  {
    std::lock_guard lock(state_->mu);
    conn = state_->commands;
  }
  if (state_->stopping.load()) co_return StoreReply::Failed("the store client has stopped");
  if (!conn) co_return StoreReply::Failed("the store is down");
  co_return co_await conn->Command(std::move(args), deadline);
}

void StoreClient::Stop() {
  state_->stopping.store(true);
  asio::post(state_->strand, [st = state_] {
    if (st->stopped) return;
    st->stopped = true;
    for (auto& conn : st->current) {
      if (conn) conn->Close();
    }
    for (auto& timer : st->timers) timer.cancel();
    std::lock_guard lock(st->mu);
    st->commands.reset();
    st->up = false;
    st->up_now.store(false);
  });
}

}  // namespace tarn::service::fleet
