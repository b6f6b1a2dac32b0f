// Where the fleet's shared store is: a redis:// or rediss:// URL read once
// from the settings into the parts the store's client dials and signs in
// with, and the form the banner shows, its password masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service::fleet {

struct StoreAddress {
  bool tls = false;      // rediss://
  std::string user;      // empty: AUTH with the password alone (the default user)
  std::string password;  // percent-decoded; empty: no AUTH
  std::string host;      // a name or an address literal, an IPv6 one without brackets
  std::uint16_t port = 0;
  std::optional<int> db;  // SELECT after AUTH when the URL names one
};

// Reads redis://[user[:password]@]host:port[/db] (rediss:// for TLS); on
// anything else, nothing and the reason in `error`, which never repeats the
// URL (it may hold a password).
std::optional<StoreAddress> ReadStoreAddress(std::string_view text, std::string& error);

// The address as a URL again with the password as "***": for the banner and
// for the lines about the store.
std::string MaskedStoreAddress(const StoreAddress& address);

}  // namespace tarn::service::fleet
