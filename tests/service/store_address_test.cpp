// The store's address as the settings give it: what each URL form yields,
// the reason for each that is refused (never with its password in it), and
// the banner's form with the password masked.
#include "service/fleet/store_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarn::service::fleet {
namespace {

struct AddressCase {
  const char* url;
  std::optional<StoreAddress> want;  // nothing: refused
  std::string error_or_masked;       // the reason when refused, the banner's form when read
};

// Builds the expected address. Leaving db out means that the URL names no database, which differs
// from an explicit /0, expected as 0.
StoreAddress Addr(bool tls, std::string user, std::string password, std::string host, std::uint16_t port,
                  std::optional<int> db = std::nullopt) {
  return StoreAddress{tls, std::move(user), std::move(password), std::move(host), port, db};
}

TEST(StoreAddress, ReadsEachFormAndRefusesTheRest) {
  const AddressCase cases[] = {
      {"redis://127.0.0.1:6379", Addr(false, "", "", "127.0.0.1", 6379), "redis://127.0.0.1:6379"},
      {"redis://store.internal:6380/", Addr(false, "", "", "store.internal", 6380), "redis://store.internal:6380"},
      {"rediss://:s3cret@store:6379/2", Addr(true, "", "s3cret", "store", 6379, 2), "rediss://:***@store:6379/2"},
      {"redis://alice:p%40ss%3Aw%2Fd@[::1]:7000/0", Addr(false, "alice", "p@ss:w/d", "::1", 7000, 0),
       "redis://alice:***@[::1]:7000/0"},
      {"redis://a%20b:pw@h:1/15", Addr(false, "a b", "pw", "h", 1, 15), "redis://a%20b:***@h:1/15"},
      {"redis://h:65535", Addr(false, "", "", "h", 65535), "redis://h:65535"},
      {"http://h:6379", std::nullopt, "the scheme \"http\" is not redis or rediss"},
      {"localhost:6379", std::nullopt, "the scheme \"localhost\" is not redis or rediss"},
      {"127.0.0.1:6379", std::nullopt, "not a URL"},
      {"redis://u:bad%zz@h:1", std::nullopt, "not a URL"},
      {"redis://h", std::nullopt, "no port"},
      {"redis://h:", std::nullopt, "no port"},
      {"redis://:6379", std::nullopt, "no host"},
      {"redis:/h:6379", std::nullopt, "no host"},
      {"redis://h:0", std::nullopt, "the port \"0\" is out of range"},
      {"redis://h:65536", std::nullopt, "the port \"65536\" is out of range"},
      {"redis://h:99999999999999999999", std::nullopt, "the port \"99999999999999999999\" is out of range"},
      {"redis://h:1/x", std::nullopt, "the database \"x\" is not a number"},
      {"redis://h:1/-1", std::nullopt, "the database \"-1\" is not a number"},
      {"redis://h:1/1/2", std::nullopt, "the database \"1/2\" is not a number"},
      {"redis://h:1/2147483648", std::nullopt, "the database \"2147483648\" is not a number"},
      {"redis://h:1/0?timeout=1", std::nullopt, "a query or fragment is not allowed"},
      {"redis://h:1#frag", std::nullopt, "a query or fragment is not allowed"},
      {"redis://alice@h:1", std::nullopt, "a user without a password"},
      {"redis://alice:@h:1", std::nullopt, "a user without a password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const auto got = ReadStoreAddress(c.url, error);
    // A refused URL has no address to compare, so only the reason counts; the continue also keeps
    // the empty got from being dereferenced below.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error, c.error_or_masked);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << error;
    // The fields are compared one at a time, so a failure names the one that differs.
    EXPECT_EQ(got->tls, c.want->tls);
    EXPECT_EQ(got->user, c.want->user);
    EXPECT_EQ(got->password, c.want->password);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->db, c.want->db);
    EXPECT_EQ(MaskedStoreAddress(*got), c.error_or_masked);
  }
}

// The URLs are wrong in different places: no port, port 0, a bad database followed by a query that
// repeats the password, and a foreign scheme. Reasons may quote part of the URL, such as its port
// or scheme, so the whole text is searched.
TEST(StoreAddress, RefusalNeverRepeatsThePassword) {
  for (const char* url :
       {"redis://u:hunter2@h", "redis://u:hunter2@h:0", "redis://u:hunter2@h:1/x?hunter2", "ftp://u:hunter2@h:1"}) {
    SCOPED_TRACE(url);
    std::string error;
    ASSERT_FALSE(ReadStoreAddress(url, error).has_value());
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tarn::service::fleet
