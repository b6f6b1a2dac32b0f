// The registry of live relays: admission adds and removes them, the sweep
// reads them to ping and, at shutdown, to close.
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <algorithm>
#include <mutex>

namespace tarn::relay {

std::size_t WebsocketVncProxyHandler::RegisteredPeers() const {
  std::shared_lock lk(lock);
  return peers.size();
}

void WebsocketVncProxyHandler::addPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.insert(p);
  peers_high = std::max(peers_high, peers.size());
}

void WebsocketVncProxyHandler::delPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.erase(p);
}

}  // namespace tarn::relay
