// The fleet's shared places and bans: each client's open relays, its bucket
// of admission attempts and its ban, and each viewer name's sessions,
// counted in the store with one script per check, so that no two instances
// ever take the last place both. A place is held under the instance's lease
// (renewed while it lives, written again when the store returns), so a
// crashed instance's places free within the lease. The store's clock times
// everything, so the instances' clocks need not agree. Whatever asks here
// waits at most store_timeout; then the answer is "unknown" and the
// section's fail mode decides.
#pragma once

#include "service/fleet/store_client.hpp"
#include "service/policy/client_table.hpp"
#include "service/policy/name_places.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tarn::service::fleet {

struct PlacesOptions {
  std::string instance;
  std::chrono::milliseconds lease{30'000};
  std::chrono::milliseconds store_timeout{50};
  ClientLimits clients;  // [clients]; all zero: no client is counted here
  // when_store_down = closed: a name's place that the store cannot count is
  // refused; open: this instance's own places decide
  bool closed_when_down = false;
};

// The store's word on a client's admission.
struct ClientVerdict {
  bool known = true;  // false: the store did not answer in time
  Limited limited = Limited::kNone;
  std::chrono::seconds retry_after{0};
  std::shared_ptr<void> hold;  // the client's place among its relays, when they are limited
};

class FleetPlaces final : public NamePlaces, public std::enable_shared_from_this<FleetPlaces> {
 public:
  // `names`: this instance's own places of names, which count while the store is away.
  FleetPlaces(const boost::asio::any_io_executor& ex, PlacesOptions options, std::shared_ptr<LocalNamePlaces> names);

  // The store, and where an end of a place held by another instance goes
  // (its box); before any admission.
  using SendEnd = std::function<void(const std::string& instance, std::uint64_t seq)>;
  void Start(std::shared_ptr<StoreClient> store, SendEnd send_end);
  void Stop();
  // The store client's state: on its return every place held is written again.
  void OnState(bool up);

  // The ban, the relays and the bucket of `client`, checked and taken at once.
  boost::asio::awaitable<ClientVerdict> AdmitClient(boost::asio::ip::address client, bool asks_backend);
  // A place among `client`'s relays taken while the store did not answer (this
  // instance's own table admitted it): kept here, and written to the store on its return.
  std::shared_ptr<void> HoldWhileDown(const boost::asio::ip::address& client);
  // The backend refused `client`: counted toward a ban; true when this started one.
  boost::asio::awaitable<bool> Refused(boost::asio::ip::address client);
  // The backend admitted `client`: its refusals are forgotten.
  void Succeeded(const boost::asio::ip::address& client);

  boost::asio::awaitable<NameVerdict> Take(std::string name, std::uint32_t max, bool replace) override;

  boost::asio::any_io_executor executor() const { return strand_; }

  // An end that another instance left for a place of this one's.
  bool EndPlace(std::uint64_t seq) { return names_->End(seq); }

 private:
  class Held;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  StoreClock::time_point AdmissionDeadline() const { return StoreClock::now() + options_.store_timeout; }
  StoreClock::time_point Background() const {
    return StoreClock::now() + std::max<std::chrono::milliseconds>(options_.store_timeout, options_.lease / 10);
  }
  // `unwritten`: taken on this instance's word alone, to be written at the next renewal.
  std::shared_ptr<void> Hold(std::string key, std::string member, bool unwritten = false);
  void Drop(const std::string& key, const std::string& member);
  // Renews the places held that are still in the store, and writes those taken on this
  // instance's word alone; with `all` (after the store's return), writes every one missing.
  boost::asio::awaitable<void> Rewrite(bool all);
  boost::asio::awaitable<void> RenewEvery();
  std::string NextMember();

  Strand strand_;
  PlacesOptions options_;
  std::shared_ptr<StoreClient> store_;
  std::shared_ptr<LocalNamePlaces> names_;
  SendEnd send_end_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<boost::asio::steady_timer> renew_timer_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, bool>> held_;  // key, members of this instance's: unwritten
};

}  // namespace tarn::service::fleet
