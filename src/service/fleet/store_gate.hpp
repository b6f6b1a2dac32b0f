// Admissions while the fleet's store is down and [fleet] when_store_down is
// closed: refused with 503 and Retry-After before the backend is asked, as
// the fleet's shared limits cannot be kept without the store.
#pragma once

#include "relay/proxy_config.hpp"
#include "service/fleet/store_client.hpp"

#include <memory>

namespace tarn::service::fleet {

relay::GateFunc ClosedWhileStoreDown(std::shared_ptr<StoreClient> store);

}  // namespace tarn::service::fleet
