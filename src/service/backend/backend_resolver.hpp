// The relay's GetBackend for this service: reads name, time and token from
// the viewer's query, asks the management backend, and turns its JSON reply
// into a VNC address (or an empty address, a refusal) and one stdout line.
#pragma once

#include "relay/proxy_config.hpp"
#include "service/backend/backend_request.hpp"
#include "service/backend/service_counters.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// Told each request's outcome as it is counted (the [clients] bans listen).
using OutcomeFunc = std::function<void(const net::HttpRequest&, Admission)>;

// Never answers with an error: every refusal is an empty address.
// `read_limits`: take a success reply's own limits and rules; `read_credentials`: its VNC password.
boost::asio::awaitable<relay::BackendAnswer> getBackend(BackendClient& client, const net::HttpRequest& req,
                                                        const OutcomeFunc* outcome = nullptr, bool read_limits = false,
                                                        bool read_credentials = false);

// getBackend bound to `client`, as the relay's GetBackend; the client must
// outlive the relay handler. `outcome` empty: nobody is told.
relay::GetBackendFunc ResolverFor(BackendClient& client, OutcomeFunc outcome = {}, bool read_limits = false,
                                  bool read_credentials = false);

namespace detail {

// The three parameters the resolver reads, each at its first occurrence.
struct ViewerQuery {
  std::optional<std::string> name;
  std::optional<std::string> time;
  std::optional<std::string> token;
};

// Reads name, time and token from the query of a request target (with the
// query reader the relay's masking shares); a pair with a malformed escape in
// either half is dropped whole.
ViewerQuery ReadQuery(std::string_view target);

// Reads the request's query once and leaves the reading on it, for the
// resolver to use: a gate asked first sees the token the backend is sent.
const ViewerQuery& KeepQuery(net::HttpRequest& req);

// The reading a gate left on the request, else a reading of its own.
ViewerQuery QueryOf(const net::HttpRequest& req);

}  // namespace detail
}  // namespace tarn::service
