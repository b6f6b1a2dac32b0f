/*
 * Serves the sessions API from one instance's registry, without a store, and reads the decimal ids
 * that both kinds of directory take.
 */
#include "service/fleet/session_directory.hpp"

namespace tarn::service::fleet {

std::optional<std::uint64_t> LocalId(std::string_view text) {
  // Nineteen digits make at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum below cannot overflow; twenty digits could.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

boost::asio::awaitable<std::vector<ListedSession>> LocalSessions::List(SessionFilter filter) {
  std::vector<ListedSession> out;
  // without a fleet no relay has an instance, so asking for one finds none
  if (filter.instance) co_return out;
  for (relay::SessionView& s : relays_->Sessions()) {
    if (filter.name && s.name != *filter.name) continue;
    out.push_back({std::move(s), {}, true});
  }
  co_return out;
}

boost::asio::awaitable<Ended> LocalSessions::EndId(std::string id) {
  const auto local = LocalId(id);
  // Text that is no id and an id with no relay to close give the same answer, not found.
  const bool closed = local && relays_->CloseSession(*local);
  co_return Ended{closed ? 1u : 0u, closed};
}

boost::asio::awaitable<Ended> LocalSessions::EndName(std::string name) {
  co_return Ended{relays_->CloseSessionsNamed(name), true};
}

}  // namespace tarn::service::fleet
