/*
 * Builds the callbacks that apply fleet-wide limits around a viewer's admission. A request passes
 * the instance's own table first and the shared store second, and it carries away the holds both
 * gave it. Once the backend has decided, the outcome goes back to the same table and store, so
 * both factories must be given the same pair of objects.
 */
#include "service/fleet/store_gate.hpp"

#include "service/policy/client_counters.hpp"
#include "service/policy/session_policy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace tarn::service::fleet {
namespace asio = boost::asio;

// Up() is read anew for each request, so admission resumes without any reset once the store is up.
// The captures live in the returned function, not in the coroutine, so that function must outlive
// each call it started.
relay::GateFunc ClosedWhileStoreDown(std::shared_ptr<StoreClient> store) {
  return [store = std::move(store)](net::HttpExchange& ex) -> asio::awaitable<relay::GateAnswer> {
    if (store->Up()) co_return relay::GateAnswer{true, nullptr};
    FillStoreUnavailable(ex.response);
    co_return relay::GateAnswer{false, nullptr};
  };
}

relay::GateFunc FleetClientGate(std::shared_ptr<ClientGate> local, std::shared_ptr<FleetPlaces> places,
                                bool closed_when_down) {
  return [local = std::move(local), places = std::move(places),
          closed_when_down](net::HttpExchange& ex) -> asio::awaitable<relay::GateAnswer> {
    net::HttpRequest& req = ex.request;
    const asio::ip::address client = req.remote.address();
    const bool asks = AsksBackend(req);
    // The table is asked before the store, so a client it limits costs no round trip. On a later
    // refusal mine goes out of scope, and its hold is let go with it.
    ClientGate::Answer mine = local->Admit(client, asks);
    if (mine.limited != Limited::kNone) {
      FillLimited(ex.response, mine.retry_after);
      co_return relay::GateAnswer{false, nullptr};
    }
    ClientVerdict fleet = co_await places->AdmitClient(client, asks);
    if (!fleet.known) {
      if (closed_when_down) {
        FillStoreUnavailable(ex.response);
        co_return relay::GateAnswer{false, nullptr};
      }
      // the table's word stands, and the place goes to the store when it is back
      if (asks) fleet.hold = places->HoldWhileDown(client);
    }
    if (fleet.limited != Limited::kNone) {
      // Only a limit found by the store is counted here; the table's refusal above returns without
      // touching this counter.
      ClientCounters::Mine().Limit(fleet.limited);
      FillLimited(ex.response, fleet.retry_after);
      co_return relay::GateAnswer{false, nullptr};
    }
    if (!mine.hold) co_return relay::GateAnswer{true, std::move(fleet.hold)};
    if (!fleet.hold) co_return relay::GateAnswer{true, std::move(mine.hold)};
    // The answer has room for one hold, so two are packed into a pair behind a single pointer;
    // both are released together when its last copy goes. With one hold or none, the returns above
    // pass it on as it is, possibly null.
    co_return relay::GateAnswer{true, std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                                          std::move(mine.hold), std::move(fleet.hold))};
  };
}

OutcomeFunc FleetOutcomes(std::shared_ptr<ClientGate> local, std::shared_ptr<FleetPlaces> places) {
  return [local = std::move(local), places = std::move(places)](const net::HttpRequest& req, Admission a) {
    const asio::ip::address client = req.remote.address();
    // The table hears of every outcome, the three that the switch ignores included, and before the
    // store does.
    const bool banned_here = local->Outcome(client, a);
    switch (a) {
      case Admission::kSuccess:
        places->Succeeded(client);
        return;
      case Admission::kRefused:
      case Admission::kBadReply:
      case Admission::kNoToken:
        // counted off the request's path: the answer to the viewer does not wait for it
        asio::co_spawn(
            places->executor(),
            [local, places, client, banned_here]() -> asio::awaitable<void> {
              // The request may be gone by the time this resumes, so the coroutine owns copies of
              // the address and of both pointers. The table is told of the ban only if its own
              // count had not already reported one.
              const bool started = co_await places->Refused(client);
              if (started && !banned_here) local->Banned(client);
            },
            asio::detached);
        return;
      case Admission::kBackendError:
      case Admission::kOriginDenied:
      case Admission::kTargetDenied:
        return;
    }
  };
}

}  // namespace tarn::service::fleet
