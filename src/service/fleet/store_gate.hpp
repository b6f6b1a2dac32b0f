// The fleet's gates at a viewer's admission: while the store is down and
// [fleet] when_store_down is closed, a 503 with Retry-After before the
// backend is asked (the fleet's shared limits cannot be kept without the
// store); and the [clients] limits held fleet-wide, the instance's own table
// asked first (it counts this instance's relays, and decides alone while the
// store is away), then the store, which counts the fleet's.
#pragma once

#include "relay/proxy_config.hpp"
#include "service/backend/backend_resolver.hpp"
#include "service/fleet/fleet_places.hpp"
#include "service/fleet/store_client.hpp"
#include "service/policy/client_gate.hpp"

#include <memory>

namespace tarn::service::fleet {

relay::GateFunc ClosedWhileStoreDown(std::shared_ptr<StoreClient> store);

// A request the table admits is asked of the store; one the store limits is
// answered 429 with the store's Retry-After. When the store does not answer
// in time, the table's word stands, or (`closed_when_down`) the answer is 503.
relay::GateFunc FleetClientGate(std::shared_ptr<ClientGate> local, std::shared_ptr<FleetPlaces> places,
                                bool closed_when_down);

// Each backend outcome told to the table, and to the store's count of
// refusals; a ban the store starts holds in the table too, with its line.
OutcomeFunc FleetOutcomes(std::shared_ptr<ClientGate> local, std::shared_ptr<FleetPlaces> places);

}  // namespace tarn::service::fleet
