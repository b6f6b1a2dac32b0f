// The [clients] section as conf.ini spells it: each key read into its value,
// and each value that does not read named in the one error line.
#include "service/settings/clients_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using tarn::service::ClientsSettings;

// Feeds small conf.ini texts through the ini loader and ReadClients, then compares the outcome as
// plain text. Ranges and Summary flatten the settings that were read into one line, so a single
// string comparison covers all the printed values and a mismatch shows the whole result. Each row
// of the table gives the text, the expected line and the expected error, and a row that expects an
// error expects no settings. A new key needs a place in Summary as well as a row, or its value
// goes unchecked.
std::string Ranges(const tarn::net::AddressRanges& r) {
  std::string out;
  for (const auto& x : r.ranges()) out += fmt::format("{}{}/{}", out.empty() ? "" : " ", x.base.to_string(), x.prefix);
  return out;
}

// What was read, in one line to compare.
std::string Summary(const ClientsSettings& s) {
  const auto& l = s.limits;
  // The durations are printed as bare counts followed by a literal "s", so the expected text also
  // checks the conversion to seconds: "3/2m, 1h" must come out as "3/120s,3600s". The rate is
  // always shown per second, so "30/m" appears as 0.5/s.
  return fmt::format("trusted=[{}] proxy={} relays={} rate={}/s burst={} ban={}/{}s,{}s exempt=[{}] tracked={}",
                     Ranges(s.trusted_proxies), s.proxy_protocol, l.max_relays, l.admissions_per_second,
                     l.admission_burst, l.ban_failures, l.ban_window.count(), l.ban_length.count(), Ranges(l.exempt),
                     l.max_tracked);
}

TEST(ClientsSettings, ReadsEachKeyOrNamesTheOneThatDoesNot) {
  struct Case {
    const char* conf;
    const char* settings;  // "" when there is no section or it did not read
    const char* error;
  };
  // A section with no keys still yields settings: zero for each limit and 100000 tracked clients.
  // The other expected lines differ from this one only in the keys their case sets.
  const char* defaults = "trusted=[] proxy=false relays=0 rate=0/s burst=0 ban=0/0s,0s exempt=[] tracked=100000";
  const Case cases[] = {
      {"[websocket]\nport=1\n", "", ""},
      {"[clients]\n", defaults, ""},
      {"[clients]\ntrusted_proxies = 127.0.0.1/32, 10.0.0.0/8, ::1/128\n",
       "trusted=[127.0.0.1/32 10.0.0.0/8 ::1/128] proxy=false relays=0 rate=0/s burst=0 ban=0/0s,0s exempt=[] "
       "tracked=100000",
       ""},
      {"[clients]\ntrusted_proxies = 10.0.0.1\nproxy_protocol = true\nmax_relays_per_client = 20\n"
       "admissions_per_client = 5/s, 20\nban = 5/60s, 300s\nexempt = 192.0.2.0/24\nmax_tracked_clients = 5000\n",
       "trusted=[10.0.0.1/32] proxy=true relays=20 rate=5/s burst=20 ban=5/60s,300s exempt=[192.0.2.0/24] tracked=5000",
       ""},
      {"[clients]\nadmissions_per_client = 30/m,10\nban = 3/2m, 1h\n",
       "trusted=[] proxy=false relays=0 rate=0.5/s burst=10 ban=3/120s,3600s exempt=[] tracked=100000", ""},
      {"[clients]\ntrusted_proxies = 10.0.0.0/8,\n", "",
       "conf.ini [clients] trusted_proxies: \"10.0.0.0/8,\" is not a list of address ranges such as 127.0.0.1/32, "
       "10.0.0.0/8, ::1/128"},
      {"[clients]\ntrusted_proxies = proxy.example\n", "",
       "conf.ini [clients] trusted_proxies: \"proxy.example\" is not a list of address ranges such as 127.0.0.1/32, "
       "10.0.0.0/8, ::1/128"},
      {"[clients]\nproxy_protocol = maybe\n", "",
       "conf.ini [clients] proxy_protocol: \"maybe\" is neither true nor false"},
      {"[clients]\nproxy_protocol = true\n", "", "conf.ini [clients] proxy_protocol: \"true\" needs trusted_proxies"},
      {"[clients]\nmax_relays_per_client = 0\n", "",
       "conf.ini [clients] max_relays_per_client: \"0\" is not a number from 1 to 1000000"},
      {"[clients]\nmax_relays_per_client = -3\n", "",
       "conf.ini [clients] max_relays_per_client: \"-3\" is not a number from 1 to 1000000"},
      {"[clients]\nadmissions_per_client = 5/s\n", "",
       "conf.ini [clients] admissions_per_client: \"5/s\" is not a rate and a burst such as 5/s, 20 or 30/m, 10"},
      {"[clients]\nadmissions_per_client = 5/h, 20\n", "",
       "conf.ini [clients] admissions_per_client: \"5/h, 20\" is not a rate and a burst such as 5/s, 20 or 30/m, 10"},
      {"[clients]\nadmissions_per_client = 5/s, 0\n", "",
       "conf.ini [clients] admissions_per_client: \"5/s, 0\" is not a rate and a burst such as 5/s, 20 or 30/m, 10"},
      {"[clients]\nban = 5/60, 300s\n", "",
       "conf.ini [clients] ban: \"5/60, 300s\" is not refusals in a window and a length such as 5/60s, 300s"},
      {"[clients]\nban = 0/60s, 300s\n", "",
       "conf.ini [clients] ban: \"0/60s, 300s\" is not refusals in a window and a length such as 5/60s, 300s"},
      {"[clients]\nban = 5/60s, 300s, 1\n", "",
       "conf.ini [clients] ban: \"5/60s, 300s, 1\" is not refusals in a window and a length such as 5/60s, 300s"},
      {"[clients]\nexempt = 192.0.2.0/33\n", "",
       "conf.ini [clients] exempt: \"192.0.2.0/33\" is not a list of address ranges such as 192.0.2.0/24"},
      {"[clients]\nmax_tracked_clients = 0\n", "",
       "conf.ini [clients] max_tracked_clients: \"0\" is not a number from 1 to 10000000"},
      // the file's number syntax, as in [operations]
      {"[clients]\nmax_tracked_clients = 0x10\n",
       "trusted=[] proxy=false relays=0 rate=0/s burst=0 ban=0/0s,0s exempt=[] tracked=16", ""},
      {"[clients]\nmax_tracked_clients = ten\n", "",
       "conf.ini [clients] max_tracked_clients: \"ten\" is not a number from 1 to 10000000"},
      {"[clients]\nmax_tracked_clients = 10000001\n", "",
       "conf.ini [clients] max_tracked_clients: \"10000001\" is not a number from 1 to 10000000"},
      {"[clients]\nmax_clients = 10\n", "", "conf.ini [clients] max_clients: unknown key"},
  };
  for (const auto& c : cases) {
    auto loaded = tarn::ini::LoadBytes(c.conf);
    // An assertion, since the next line dereferences the loaded file. It ends the whole test,
    // whereas a failed expectation below lets the remaining rows run.
    ASSERT_TRUE(loaded) << loaded.error;
    const auto r = tarn::service::ReadClients(*loaded.file);
    EXPECT_EQ(r.error, c.error) << c.conf;
    // Settings are summarised only when there is no error and they are present. Both checks
    // matter: the [websocket] row has no error but no settings either, and must compare as ""
    // instead of dereferencing an empty result. The conf text is added to the failure message to
    // tell which row failed.
    EXPECT_EQ(r.error.empty() && r.settings ? Summary(*r.settings) : "", c.settings) << c.conf;
  }
}

}  // namespace
