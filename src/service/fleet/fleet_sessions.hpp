// The fleet's relays through the shared store. Each instance keeps a record
// of each of its open relays in the store (written when the relay opens,
// removed when it ends, all of them renewed under the instance's lease, so a
// crashed instance's records leave within the lease), lists every live
// instance's records, and ends relays wherever they run: an end for another
// instance is left in that instance's box in the store and announced on a
// channel; each instance empties its box when told and once a second (a
// message may be lost while a connection is down), and counts what it closed
// where the asker reads it. While the store is down everything here is this
// instance's alone, and on its return the records are written again. With
// each renewal it counts the fleet's relays, for the metrics page.
#pragma once

#include "relay/relay_events.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"
#include "service/fleet/session_directory.hpp"
#include "service/fleet/store_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::service::fleet {

struct FleetOptions {
  std::string instance;
  std::chrono::milliseconds lease{30'000};
  std::chrono::milliseconds store_timeout{50};  // the least each store command here may take
  std::chrono::milliseconds end_wait{1000};     // an end's answer waits this long for closes elsewhere
  std::chrono::milliseconds check_ends{1000};   // the box is emptied this often without being told
};

// The channel on which an instance is told that its box holds ends.
inline constexpr std::string_view kEndsChannel = "tarnbox:ends";

class FleetSessions final : public SessionDirectory,
                            public relay::RelayEvents,
                            public std::enable_shared_from_this<FleetSessions> {
 public:
  FleetSessions(const boost::asio::any_io_executor& ex, FleetOptions options);

  // The client to use, made with this object's OnMessage and OnState as its
  // callbacks, and the relays to list and end; then the renewal and the
  // box's checks start. Before the executor runs.
  void Start(std::shared_ptr<StoreClient> store, std::shared_ptr<relay::WebsocketVncProxyHandler> relays);
  void Stop();

  // Where an end of a session's place, left by another instance, goes; before Start.
  void OnPlaceEnd(std::function<bool(std::uint64_t seq)> end_place) { end_place_ = std::move(end_place); }
  // Leaves an end of place `seq` in `instance`'s box and tells it; nothing waits for it.
  void SendPlaceEnd(const std::string& instance, std::uint64_t seq);

  // The store client's callbacks.
  void OnMessage(std::string_view channel, std::string_view payload);
  void OnState(bool up);

  // The relay's events: a relay entered the registry, a relay ended.
  void Registered(const relay::SessionView& session) override;
  void Closed(const relay::RelayEnd& end) override;

  boost::asio::awaitable<std::vector<ListedSession>> List(SessionFilter filter) override;
  boost::asio::awaitable<Ended> EndId(std::string id) override;
  boost::asio::awaitable<Ended> EndName(std::string name) override;

  const std::string& instance() const { return options_.instance; }

  // The fleet's relays at the last count: this instance's own and every
  // other live instance's records in the store; kept while the store is down.
  std::uint64_t SessionsSeen() const { return sessions_seen_.load(); }

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Nothing here holds up an admission: each command may take longer than an admission's store_timeout.
  StoreClock::time_point Background() const {
    return StoreClock::now() + std::max<std::chrono::milliseconds>(options_.store_timeout, options_.lease / 10);
  }
  boost::asio::awaitable<void> Renew();
  boost::asio::awaitable<void> CountSessions();
  boost::asio::awaitable<void> Republish();
  boost::asio::awaitable<void> EmptyBox();
  boost::asio::awaitable<void> RenewEvery();
  boost::asio::awaitable<void> CheckBoxEvery();
  // The instances whose lease runs; nothing when the store did not answer.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> LiveInstances();
  // Leaves an end in `instance`'s box and tells it; the request's id for its count.
  boost::asio::awaitable<bool> Send(const std::string& instance, const std::string& request, const std::string& end);
  boost::asio::awaitable<std::size_t> WaitForCloses(const std::string& request, std::size_t expected);
  std::vector<ListedSession> LocalList(const SessionFilter& filter) const;

  Strand strand_;
  FleetOptions options_;
  std::shared_ptr<relay::WebsocketVncProxyHandler> relays_;
  std::shared_ptr<StoreClient> store_;
  std::function<bool(std::uint64_t)> end_place_;
  std::map<std::uint64_t, std::string> records_;  // this instance's open relays as stored; the strand only
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> sessions_seen_{0};
  std::shared_ptr<boost::asio::steady_timer> renew_timer_, box_timer_;
};

}  // namespace tarn::service::fleet
