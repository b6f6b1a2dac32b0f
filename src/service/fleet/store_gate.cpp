#include "service/fleet/store_gate.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace tarn::service::fleet {
namespace http = boost::beast::http;

relay::GateFunc ClosedWhileStoreDown(std::shared_ptr<StoreClient> store) {
  return [store = std::move(store)](net::HttpExchange& ex) -> relay::GateAnswer {
    if (store->Up()) return {true, nullptr};
    auto& res = ex.response;
    res.result(http::status::service_unavailable);
    // the client reconnects with backoff: a second is about what a store's restart takes
    res.set(http::field::retry_after, "1");
    res.set(http::field::connection, "close");
    res.keep_alive(false);
    res.body() = "the fleet's store is unavailable\n";
    res.prepare_payload();
    return {false, nullptr};
  };
}

}  // namespace tarn::service::fleet
