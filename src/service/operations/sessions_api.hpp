// The operators' sessions API on the [operations] listener, enabled by
// [sessions] admin_token: GET /sessions lists the open relays (?name= and
// ?instance= narrow it), DELETE /sessions/<id> and DELETE
// /sessions?name=<name> end them: this instance's relays, or with [fleet]
// the whole fleet's. Every request needs "Authorization: Bearer <token>",
// compared in constant time.
#pragma once

#include "net/http_router.hpp"
#include "service/fleet/session_directory.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarn::service {

class SessionsApi {
 public:
  SessionsApi(std::string_view admin_token, std::shared_ptr<fleet::SessionDirectory> relays);

  // Adds /sessions and /sessions/<id> to the operators' router.
  void Mount(net::HttpRouter& router);

  // Whether an Authorization value carries the token; its time does not depend on how much of it matches.
  bool Authorized(std::string_view authorization) const;

 private:
  boost::asio::awaitable<void> Collection(net::HttpExchange& ex);
  boost::asio::awaitable<void> One(net::HttpExchange& ex);

  std::array<unsigned char, 32> token_digest_{};  // the token itself is not kept
  std::shared_ptr<fleet::SessionDirectory> relays_;
};

}  // namespace tarn::service
