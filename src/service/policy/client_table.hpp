// The clients the service has seen lately and what each may still do: open
// relays, a token bucket of admission attempts, refused admissions counted
// toward a ban. Keyed by address (an IPv6 client by its /64), bounded by a
// count that forgets the least recently seen first (never a client with
// relays open), and touched at admission only: nothing here runs on a
// relay's path or while the backend is asked.
#pragma once

#include "net/address_range.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::service {

struct ClientLimits {
  std::uint32_t max_relays = 0;        // open relays per client; 0: no limit
  double admissions_per_second = 0;    // the bucket's refill; 0: no bucket
  double admission_burst = 0;          // the bucket's size
  std::uint32_t ban_failures = 0;      // refused admissions that ban; 0: no bans
  std::chrono::seconds ban_window{0};  // counted from the first of them
  std::chrono::seconds ban_length{0};
  std::size_t max_tracked = 100000;
  net::AddressRanges exempt;  // never limited, never tracked
};

enum class Limited { kNone, kRelays, kRate, kBanned };

class ClientTable {
  struct State;

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ClientTable(ClientLimits limits, Clock clock = &std::chrono::steady_clock::now);

  // One open relay of one client, from its admission until it is dropped
  // (the relay ended, or the admission failed). While a client has one, the
  // table does not forget it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class ClientTable;
    std::shared_ptr<State> state_;
    std::uint32_t slot_ = 0;
    std::uint32_t generation_ = 0;
  };

  struct Verdict {
    Limited limited = Limited::kNone;
    std::chrono::seconds retry_after{0};  // when limited
    Hold hold;                            // when admitted and relays are limited
  };

  // Whether `client` may ask the backend now; an admission takes a token and,
  // when relays are limited, holds one relay. A newcomer to a table full of
  // clients with relays open is admitted without either. A request that will not ask
  // the backend (`asks_backend` false: it brings no token) meets the ban only.
  Verdict Admit(const boost::asio::ip::address& client, bool asks_backend = true);

  struct BanStart {
    std::string client;  // as ClientText prints it
    std::chrono::seconds length;
    std::uint32_t failures;
  };
  // The backend refused `client`'s admission; returns the ban it starts, if any.
  std::optional<BanStart> Refused(const boost::asio::ip::address& client);
  // The backend admitted `client`: its refusals are forgotten.
  void Succeeded(const boost::asio::ip::address& client);
  // A ban of `client` that began elsewhere (another instance of the fleet)
  // holds here too, for the section's ban length; false when one already held.
  bool Ban(const boost::asio::ip::address& client);

  // The clients whose bans have run out since the last call, in the order
  // they were banned (a client forgotten while banned too, at its ban's end).
  std::vector<std::string> EndedBans();

  std::size_t size() const;
  const ClientLimits& limits() const;

 private:
  std::shared_ptr<State> state_;
};

// How a client is named in lines: "203.0.113.7", an IPv6 client by its
// /64, "2001:db8:1:2::/64".
std::string ClientText(const boost::asio::ip::address& client);

}  // namespace tarn::service
