// Admitted relays through a RelayServer, for tests of what happens next.
#pragma once

#include "support/raw_socket.hpp"
#include "support/relay_server.hpp"

#include <stdexcept>
#include <utility>

namespace tarn::test {

inline relay::ProxyConfig TestConfig(relay::GetBackendFunc f, std::chrono::milliseconds timeout) {
  relay::ProxyConfig cfg;
  cfg.GetBackend = std::move(f);
  cfg.Timeout = timeout;
  cfg.CheckOrigin = [](const net::HttpRequest&) { return true; };
  return cfg;
}

// Admits one viewer; returns its raw connection and the VNC side of its relay.
inline std::pair<RawSocket, RawSocket> Admit(RelayServer& server, Listener& vnc_listener) {
  auto viewer = RawSocket::Connect(server.port());
  viewer.Send(UpgradeRequest("/websockify?name=a&token=t"));
  auto answer = ReadHttpAnswer(viewer);
  if (!answer || answer->status != 101) throw std::runtime_error("no upgrade");
  auto vnc = vnc_listener.Accept();
  if (!vnc) throw std::runtime_error("relay did not dial");
  return {std::move(viewer), std::move(*vnc)};
}

// One admitted relay: the viewer's raw connection and the VNC server's side.
struct Relay {
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  RelayServer server;
  RawSocket viewer;
  RawSocket vnc;

  explicit Relay(std::chrono::milliseconds timeout = 2000ms) : server(TestConfig(resolver.Func(), timeout)) {
    std::tie(viewer, vnc) = Admit(server, vnc_listener);
    if (!RelayServer::Eventually([&] { return server.handler().Connections() == 1; }))
      throw std::runtime_error("relay not counted");
  }

  bool Ended() {
    return RelayServer::Eventually(
        [&] { return server.handler().Connections() == 0 && server.handler().RegisteredPeers() == 0; });
  }
};

}  // namespace tarn::test
