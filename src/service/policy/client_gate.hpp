// The [clients] limits at a viewer's admission: the table of clients asked
// before the backend is, a 429 answer when a limit holds, the backend's
// outcome counted toward bans, and the line for each ban's start and end.
#pragma once

#include "relay/proxy_config.hpp"
#include "service/backend/backend_resolver.hpp"
#include "service/backend/service_counters.hpp"
#include "service/policy/client_table.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tarn::service {

class ClientGate {
 public:
  // Where ban lines go: standard error through the line writer by default.
  using LineFunc = std::function<void(std::string_view)>;

  explicit ClientGate(ClientLimits limits, LineFunc line = {},
                      ClientTable::Clock clock = &std::chrono::steady_clock::now);

  struct Answer {
    Limited limited = Limited::kNone;
    std::chrono::seconds retry_after{0};
    std::shared_ptr<void> hold;  // kept while the request and its relay last
  };
  // The table's word on `client`, counted when it limits.
  Answer Admit(const boost::asio::ip::address& client, bool asks_backend = true);

  // The backend's outcome of `client`'s admission: refused, bad_reply and
  // no_token count toward a ban, success forgets them; backend_error is
  // the backend's fault, not the client's, and counts for nothing.
  // True when it started a ban here.
  bool Outcome(const boost::asio::ip::address& client, Admission outcome);

  // A ban that the fleet's store started for `client` (another instance's
  // refusals counted too): held here as well, and its line written, unless
  // one held here already.
  void Banned(const boost::asio::ip::address& client);

  // Writes the line of every ban that has run out; called once a second.
  void EndBans();

  const ClientTable& table() const { return table_; }

 private:
  ClientTable table_;
  LineFunc line_;
};

// The answer to a limited request: 429, Retry-After, Connection: close, no body.
void FillLimited(boost::beast::http::response<boost::beast::http::string_body>& res, std::chrono::seconds retry_after);

// The relay's gate on `gate`: a limited request is answered 429 before the
// backend is asked; an admitted one keeps its hold while its relay lasts.
relay::GateFunc GateFor(std::shared_ptr<ClientGate> gate);

// Whether a request asks the backend at all: one without a token is refused
// without a backend call, and only a ban holds it back.
bool AsksBackend(net::HttpRequest& req);

// Tells `gate` each backend outcome, as the resolver's outcome listener.
OutcomeFunc OutcomesTo(std::shared_ptr<ClientGate> gate);

}  // namespace tarn::service
