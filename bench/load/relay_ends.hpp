// One relay under test as the tools see it from outside: the viewer's
// connection to the relay and the VNC server's connection from it, paired by
// the relay's id (the first 8 bytes the viewer sends through it).
#pragma once

#include "viewer_framing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn::bench {

// A fixed mask keeps the viewers' senders cheap; the relay unmasks all the same.
inline constexpr std::uint8_t kViewerMask[4] = {0x37, 0xfa, 0x21, 0x3d};

struct RelayEnds {
  RelayEnds(boost::asio::io_context& ioc, std::uint64_t id_) : id(id_), viewer(ioc) {}
  virtual ~RelayEnds() = default;

  // Takes bytes the relay sent the viewer: data payload pieces go to
  // on_data(span) as they arrive, pings are answered into `outbox`, a close
  // frame sets `close_received`. Returns why the frames are broken, or an empty text.
  template <class Take>
  std::string TakeFromRelay(std::span<const std::uint8_t> in, Take&& on_data);

  std::uint64_t id;
  boost::asio::ip::tcp::socket viewer;
  std::optional<boost::asio::ip::tcp::socket> vnc;  // set when the relay's VNC connection arrives
  ServerFrameReader frames;
  std::vector<std::uint8_t> leftover;  // bytes that came behind the 101 head
  std::vector<std::uint8_t> outbox;    // pongs (and echoes) waiting for the viewer's next write
  std::uint64_t pings = 0;
  bool close_received = false;
};

template <class Take>
std::string RelayEnds::TakeFromRelay(std::span<const std::uint8_t> in, Take&& on_data) {
  struct Sink {
    RelayEnds& r;
    Take& f;
    std::string unexpected;
    void OnData(std::span<const std::uint8_t> d) { f(d); }
    void OnControl(WsOp op, std::span<const std::uint8_t> p) {
      if (op == WsOp::Ping) {
        ++r.pings;
        AppendClientFrame(r.outbox, WsOp::Pong, p, kViewerMask);
      } else if (op == WsOp::Close) {
        r.close_received = true;
      } else if (op != WsOp::Pong && unexpected.empty()) {
        unexpected = "unexpected opcode " + std::to_string(static_cast<int>(op));
      }
    }
  } sink{*this, on_data, {}};
  if (!frames.Feed(in, sink)) return "viewer frames: " + frames.error();
  return sink.unexpected;
}

}  // namespace tarn::bench
