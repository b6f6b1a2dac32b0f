// Where the operators' sessions API finds relays to list and end: this
// instance's own registry (the local kind), or every instance of the fleet
// through the shared store (FleetSessions). The API is the same over both.
#pragma once

#include "relay/relay_events.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::service::fleet {

// One relay as the listing shows it, wherever it runs.
struct ListedSession {
  relay::SessionView view;  // idle and byte counts only for this instance's own relays
  std::string instance;     // empty: no fleet, and the id is a number
  bool counted = true;      // false: idle and byte counts are not known here
};

struct SessionFilter {
  std::optional<std::string> instance;
  std::optional<std::string> name;
};

// The answer to ending relays: how many closed, and whether one named by
// id was found at all.
struct Ended {
  std::size_t closed = 0;
  bool found = true;
};

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  virtual boost::asio::awaitable<std::vector<ListedSession>> List(SessionFilter filter) = 0;
  // `id` as the listing gives it.
  virtual boost::asio::awaitable<Ended> EndId(std::string id) = 0;
  virtual boost::asio::awaitable<Ended> EndName(std::string name) = 0;
};

// This instance alone: its relay handler's registry.
class LocalSessions final : public SessionDirectory {
 public:
  explicit LocalSessions(std::shared_ptr<relay::WebsocketVncProxyHandler> relays) : relays_(std::move(relays)) {}

  boost::asio::awaitable<std::vector<ListedSession>> List(SessionFilter filter) override;
  boost::asio::awaitable<Ended> EndId(std::string id) override;
  boost::asio::awaitable<Ended> EndName(std::string name) override;

 private:
  std::shared_ptr<relay::WebsocketVncProxyHandler> relays_;
};

// A relay's local id from its text: 1 to 19 decimal digits; nothing otherwise.
std::optional<std::uint64_t> LocalId(std::string_view text);

}  // namespace tarn::service::fleet
