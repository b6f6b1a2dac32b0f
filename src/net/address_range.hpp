// Address ranges as the operator writes them ("10.0.0.0/8", "::1/128", a
// bare address for one host), and the one canonical form of an address that
// every range test and client key starts from: an IPv4 viewer on a
// dual-stack socket (::ffff:a.b.c.d) is the IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace tarn::net {

// ::ffff:a.b.c.d as a.b.c.d; every other address as it is.
boost::asio::ip::address CanonicalAddress(const boost::asio::ip::address& a);

struct AddressRange {
  boost::asio::ip::address base;  // canonical, the bits past the prefix cleared
  unsigned prefix = 0;            // 0..32 for IPv4, 0..128 for IPv6

  bool Contains(const boost::asio::ip::address& a) const;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// "a.b.c.d/n", "x:y::z/n" or a bare address (all its bits); nothing around
// it. An IPv4-mapped IPv6 range is read as the IPv4 range it maps.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// Any-of: whether an address is in one of the ranges.
class AddressRanges {
 public:
  AddressRanges() = default;
  explicit AddressRanges(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}

  bool Contains(const boost::asio::ip::address& a) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace tarn::net
