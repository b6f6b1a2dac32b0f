// The relay's GetBackend for this service: reads name, time and token from
// the viewer's query, asks the management backend, and turns its JSON reply
// into a VNC address (or an empty address, a refusal) and one stdout line.
#pragma once

#include "relay/proxy_config.hpp"
#include "service/backend_request.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarn::service {

// Never answers with an error: every refusal is an empty address.
boost::asio::awaitable<relay::BackendAnswer> getBackend(const net::HttpRequest& req);

// getBackend with the backend call's bounds given; tests shrink them.
boost::asio::awaitable<relay::BackendAnswer> getBackendWithin(const net::HttpRequest& req, RespOptions opts);

}  // namespace tarn::service
