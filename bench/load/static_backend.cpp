/*
 * Answers one HTTP request per connection with a success reply naming a fixed VNC address,
 * whatever the request asks for. AdmitOneRequest reads the head, then as much body as it
 * announces, and writes the JSON reply. ServeAdmission owns the socket around that call and
 * afterwards only waits for the client to close.
 */
#include "static_backend.hpp"

#include "socket_limits.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace tarn::bench {
namespace asio = boost::asio;

asio::awaitable<bool> AdmitOneRequest(asio::ip::tcp::socket& s, std::string_view vnc) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::string in;
  char buf[4096];
  std::size_t head_end;
  // A head may arrive in several pieces, so the whole text is searched again after each read.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec || in.size() > 65536) co_return false;
    in.append(buf, n);
  }
  std::size_t length = 0;
  std::string lower = in.substr(0, head_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Without the header the length stays 0 and the body loop is passed over; stoul skips the blank
  // after the colon.
  if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  // The last read may already have brought body bytes. With head_end 100 and length 20, reading
  // stops at 124 bytes, the 4 being the blank line.
  while (in.size() < head_end + 4 + length) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return false;
    in.append(buf, n);
  }
  const std::string body = fmt::format("{{\"status\":\"success\",\"msg\":\"{}\"}}", vnc);
  const std::string res = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(res), use_tuple);
  co_return !ec;
}

asio::awaitable<void> ServeAdmission(asio::ip::tcp::socket s, std::string vnc) {
  if (!co_await AdmitOneRequest(s, vnc)) co_return;
  // On expiry the bound closes the socket, which fails the pending read and so ends the loop.
  Bound bound(s, std::chrono::milliseconds(10000));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  ResetOnClose(s);
}

}  // namespace tarn::bench
