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

std::uint64_t NextSessionId() {
  // one count for the process, so that an id is never given twice
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::vector<SessionView> WebsocketVncProxyHandler::Sessions() const {
  std::vector<SessionView> out;
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lk(lock);
    out.reserve(peers.size());
    // every registered relay, as tarnbox_wsvnc_relays_open counts them
    for (const auto& [id, p] : peers) {
      out.push_back({p->id, p->name, p->SourceAddr(), p->target_text, p->started,
                     std::max<std::chrono::nanoseconds>(now - p->LastInput(), std::chrono::nanoseconds(0)),
                     p->bytes_to_vnc.load(std::memory_order_relaxed),
                     p->bytes_to_viewer.load(std::memory_order_relaxed)});
    }
  }
  std::sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) { return a.id < b.id; });
  return out;
}

bool WebsocketVncProxyHandler::CloseSession(std::uint64_t id) {
  std::shared_ptr<peer> found;
  {
    std::shared_lock lk(lock);
    if (const auto it = peers.find(id); it != peers.end() && it->second->closed.load() == 0) found = it->second;
  }
  return found && found->CloseWith(1008, "closed by the operator");
}

std::size_t WebsocketVncProxyHandler::CloseSessionsNamed(std::string_view name) {
  std::vector<std::shared_ptr<peer>> found;
  {
    std::shared_lock lk(lock);
    for (const auto& [id, p] : peers)
      if (p->name == name && p->closed.load() == 0) found.push_back(p);
  }
  std::size_t closed = 0;
  for (const auto& p : found) closed += p->CloseWith(1008, "closed by the operator") ? 1 : 0;
  return closed;
}

void WebsocketVncProxyHandler::addPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.emplace(p->id, p);
  peers_high = std::max(peers_high, peers.size());
}

void WebsocketVncProxyHandler::delPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.erase(p->id);
}

}  // namespace tarn::relay
