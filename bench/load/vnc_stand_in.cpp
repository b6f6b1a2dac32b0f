/*
 * Reads an id from a new connection, looks up its relay, moves the socket into it and echoes the
 * id.
 */
#include "vnc_stand_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::bench {
namespace asio = boost::asio;

asio::awaitable<RelayEnds*> PairVncConnection(asio::ip::tcp::socket s,
                                              const std::function<RelayEnds*(std::uint64_t id)>& find) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::uint64_t id = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&id, 8), use_tuple);
  RelayEnds* r = ec ? nullptr : find(id);
  if (!r) co_return nullptr;
  r->vnc.emplace(std::move(s));
  // The socket is stored before the echo, so the relay already has its VNC end when the viewer
  // sees the id.
  co_await asio::async_write(*r->vnc, asio::buffer(&id, 8), use_tuple);
  co_return r;
}

}  // namespace tarn::bench
