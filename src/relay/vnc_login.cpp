/*
 * Drives each handshake object over a live connection in the same round: read, Feed, write the
 * reply it asks for, and only then look at the outcome. The reply goes first because the last one
 * can come together with the end of the handshake. The server's side runs under one deadline for
 * reads and writes, while the viewer's side checks the clock before each read. Bytes past the
 * handshake are copied into leftover, since the buffers they arrived in end with the call.
 */
#include "relay/vnc_login.hpp"

#include "net/deadline.hpp"
#include "relay/viewer_none_handshake.hpp"
#include "relay/vnc_server_login.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

namespace tarn::relay {
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

net::Error LoginError(const char* step, std::string_view what) {
  return net::Error(fmt::format("vnc login: {}: {}", step, what));
}

// One binary message to the viewer, its payload behind the room for the frame header.
asio::awaitable<net::Error> SendToViewer(net::WebSocketConn& viewer, std::span<const std::uint8_t> bytes) {
  // The 64 bytes of payload match out_ in ViewerNoneHandshake, so a larger reply there needs more
  // room here. The array is part of the coroutine's state and stays valid while FinishSend is
  // awaited.
  std::array<std::uint8_t, net::WebSocketConn::kHeaderRoom + 64> frame{};
  std::memcpy(frame.data() + net::WebSocketConn::kHeaderRoom, bytes.data(), bytes.size());
  net::Error err;
  // A false return means the send is not over yet: FinishSend waits for the rest, and its error is
  // the one that counts.
  if (!viewer.TrySendBinary(frame, bytes.size(), err)) err = co_await viewer.FinishSend();
  co_return err;
}

}  // namespace

asio::awaitable<VncLoginResult> LogInToVncServer(net::Transport& server, Secret password,
                                                 std::chrono::nanoseconds timeout) {
  VncServerLogin login(password);
  // The login has made its own key by now, so this copy is gone before the first wait on the
  // network.
  password.Wipe();
  VncLoginResult result;
  net::Deadline deadline(co_await asio::this_coro::executor);
  // Set once and not renewed per round: with a timeout of 10 s, a server that takes 7 s over its
  // version leaves 3 s for everything after it.
  deadline.Set(net::Deadline::Clock::now() + timeout);
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    auto [ec, n] =
        co_await server.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(deadline.Guard(), use_tuple));
    deadline.Done();
    if (ec) {
      result.err = LoginError(login.StepName(), net::IoError("read", net::GuardedCode(deadline, ec)).text());
      co_return result;
    }
    // a failed write names the step whose bytes it answered
    const char* step = login.StepName();
    const rfb::Progress p = login.Feed({buf.data(), n});
    // Comes before the outcome checks: with 3.7 and type None, Feed returns the chosen type and
    // kDone together, and the server still has to receive that type.
    if (!p.send.empty()) {
      auto [wec, written] = co_await asio::async_write(server, asio::buffer(p.send.data(), p.send.size()),
                                                       asio::bind_cancellation_slot(deadline.Guard(), use_tuple));
      deadline.Done();
      if (wec) {
        result.err = LoginError(step, net::IoError("write", net::GuardedCode(deadline, wec)).text());
        co_return result;
      }
    }
    if (p.outcome == rfb::Outcome::kFailed) {
      result.err = net::Error("vnc login: " + login.Failure());
      co_return result;
    }
    if (p.outcome == rfb::Outcome::kDone) {
      // The unused bytes are the tail of this read: if n is 10 and the result took the first 4,
      // unused is 6 and buf[4] to buf[9] are kept.
      result.leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(n - p.unused),
                             buf.begin() + static_cast<std::ptrdiff_t>(n));
      result.handshake = login.handshake();
      result.security_type = login.security_type();
      co_return result;
    }
  }
}

asio::awaitable<ViewerNoneResult> OfferViewerNone(std::shared_ptr<net::WebSocketConn> viewer,
                                                  std::chrono::nanoseconds timeout) {
  ViewerNoneHandshake hs;
  ViewerNoneResult result;
  const auto fail = [&](std::string_view what) {
    result.err = net::Error(fmt::format("viewer handshake: {}", what));
    return std::move(result);
  };
  // Taken before the greeting goes out, so time spent sending it counts against the timeout too.
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (net::Error err = co_await SendToViewer(*viewer, ViewerNoneHandshake::Greeting()))
    co_return fail(fmt::format("{}: {}", hs.StepName(), err.text()));
  std::vector<net::WebSocketConn::Message> msgs;
  for (;;) {
    if (std::chrono::steady_clock::now() >= until) {
      const auto timed_out = make_error_code(boost::system::errc::timed_out);
      co_return fail(fmt::format("{}: {}", hs.StepName(), net::IoError("read", timed_out).text()));
    }
    if (net::Error err = co_await viewer->Receive(msgs))
      co_return fail(fmt::format("{}: {}", hs.StepName(), err.text()));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const auto payload = msgs[i].payload;
      // a failed send names the step whose bytes it answered
      const char* step = hs.StepName();
      const rfb::Progress p = hs.Feed(payload);
      if (!p.send.empty()) {
        if (net::Error err = co_await SendToViewer(*viewer, p.send))
          co_return fail(fmt::format("{}: {}", step, err.text()));
      }
      // Checked after the send, so that a refused 3.8 viewer has been sent its reason.
      if (p.outcome == rfb::Outcome::kFailed) co_return fail(hs.Failure());
      if (p.outcome == rfb::Outcome::kDone) {
        result.leftover.assign(payload.end() - static_cast<std::ptrdiff_t>(p.unused), payload.end());
        // Messages that came in the same receive but after the one that ended the handshake were
        // never fed; they follow its tail in order, or the VNC server would miss input.
        for (++i; i < msgs.size(); ++i)
          result.leftover.insert(result.leftover.end(), msgs[i].payload.begin(), msgs[i].payload.end());
        result.handshake = hs.handshake();
        co_return std::move(result);
      }
    }
  }
}

}  // namespace tarn::relay
