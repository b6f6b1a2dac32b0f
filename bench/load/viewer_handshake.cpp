/*
 * Sends an upgrade request with a fixed key over a connected stream, then reads until the blank
 * line that ends the response head. Success takes a 101 status and the accept value belonging to
 * that key. The caller must take the leftover bytes before reading the stream again, or it loses
 * the start of the server's frames.
 */
#include "viewer_handshake.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::bench {
namespace asio = boost::asio;

template <class Stream>
asio::awaitable<std::string> UpgradeViewer(Stream& s, std::string_view target, std::uint16_t port,
                                           std::vector<std::uint8_t>& leftover) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: binary\r\n\r\n",
      target, port);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), use_tuple);
  if (wec) co_return "handshake write: " + wec.message();
  std::string head;
  char buf[4096];
  std::size_t end;
  // Searches the whole head after each read, so a terminator split between two reads is found.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Checked before a read of up to 4096 bytes, so the head can reach 12288.
    if (head.size() > 8192) co_return "handshake: response head too long";
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (rec) co_return "handshake read: " + rec.message() + (head.empty() ? "" : " after " + head.substr(0, 40));
    head.append(buf, n);
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) co_return "handshake refused: " + head.substr(0, head.find("\r\n"));
  // RFC 6455's sample key has this accept value
  if (head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) co_return "handshake: wrong accept key";
  // Skips the four terminator bytes; replaces whatever the vector held.
  leftover.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
  co_return "";
}

// The template's body is visible only here, so each stream type in use needs its instantiation.
template asio::awaitable<std::string> UpgradeViewer(asio::ip::tcp::socket&, std::string_view, std::uint16_t,
                                                    std::vector<std::uint8_t>&);
template asio::awaitable<std::string> UpgradeViewer(asio::ssl::stream<asio::ip::tcp::socket&>&, std::string_view,
                                                    std::uint16_t, std::vector<std::uint8_t>&);

}  // namespace tarn::bench
