// The handler's construction and start; admission, the pumps, the registry
// and the sweep each live in a file of their own.
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>

namespace tarn::relay {
namespace asio = boost::asio;
using namespace std::chrono_literals;

WebsocketVncProxyHandler::WebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg)
    : logger(std::move(cfg.Logger)),
      events(std::move(cfg.Events)),
      timeout(cfg.Timeout.count() > 0 ? cfg.Timeout : std::chrono::nanoseconds(10s)),
      upheader(std::move(cfg.UpgradeHeader)),
      getBackend(std::move(cfg.GetBackend)),
      gate(std::move(cfg.Gate)),
      checkTarget(std::move(cfg.CheckTarget)),
      maxDuration(cfg.MaxDuration),
      idleTimeout(cfg.IdleTimeout),
      listSessions(cfg.ListSessions),
      returnFreedMemory(std::move(cfg.ReturnFreedMemory)),
      sweep_ex(asio::make_strand(ex)),
      sweep_timer(sweep_ex),
      limits(std::make_shared<LimitWatch>(ex)) {
  peers.reserve(1024);
  upgrader.buffer_size = 2048;
  upgrader.max_message = cfg.MaxMsgSize > 0 ? static_cast<std::size_t>(cfg.MaxMsgSize) : 65535;
  upgrader.timeout = timeout;
  upgrader.subprotocols = {"binary"};
  upgrader.check_origin = std::move(cfg.CheckOrigin);
}

std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg) {
  if (!cfg.GetBackend) throw std::invalid_argument("GetBackend is required");
  auto h = std::make_shared<WebsocketVncProxyHandler>(std::move(ex), std::move(cfg));
  asio::co_spawn(h->sweep_ex, h->tick(), asio::detached);
  h->limits->Start();
  return h;
}

}  // namespace tarn::relay
