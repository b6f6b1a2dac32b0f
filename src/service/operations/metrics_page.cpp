/*
 * Builds the Prometheus text for one scrape from three sources: counters summed during the call,
 * figures the caller passes in, and process values read from /proc and getrlimit. MetricsText
 * appends everything to one string, with small helpers that write a metric's header, a single
 * sample or a whole histogram. Optional groups appear only when their flag or figure is set. A
 * process value that cannot be read is left out, so a scraper sees a gap and not a false zero.
 */
#include "service/operations/metrics_page.hpp"

#include "service/policy/client_counters.hpp"

#include "relay/relay_counters.hpp"
#include "service/backend/service_counters.hpp"
#include "service/fleet/store_counters.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace tarn::service {
namespace {

// Must come once per metric, ahead of its samples: the text format allows a single TYPE line for a
// name and wants all its samples in one group.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The labels are written as given, braces and quotes included, or are empty for a plain metric.
// The name x with the labels {a="b"} and the value 3 gives the line x{a="b"} 3.
template <typename T>
void Sample(std::string& out, std::string_view name, std::string_view labels, T value) {
  fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels, value);
}

template <const auto& Bounds>
void Histogram(std::string& out, std::string_view name, std::string_view help, const relay::TimeTotals<Bounds>& h) {
  Head(out, name, "histogram", help);
  // Buckets in this format are cumulative and nothing is added up here, so le[i] must already
  // count every observation up to Bounds[i]. The store's 13 bounds give 13 of these lines, from
  // le="0.0001" to le="1".
  for (std::size_t i = 0; i < Bounds.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, Bounds[i], h.le[i]);
  // The +Inf bucket and _count have to agree, so both print h.count; an observation above the last
  // bound shows up only in these two and in the sum.
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, h.count);
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, h.sum, name, h.count);
}

// A gauge made of two counters kept on different threads: for a moment the
// ends may be summed ahead of the starts.
std::uint64_t Difference(std::uint64_t started, std::uint64_t ended) { return started > ended ? started - ended : 0; }

std::optional<std::uint64_t> OpenFds() {
  std::error_code ec;
  std::uint64_t n = 0;
  // The error_code overloads keep a missing or unreadable /proc from throwing out of the scrape; a
  // failed step sets ec and ends the loop.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // A count of zero is turned away here as well, since the subtraction below would wrap around.
  // With 12 entries listed, the result is 11.
  if (ec || n == 0) return std::nullopt;
  return n - 1;  // the listing's own descriptor
}

// The soft limit: the one that refuses an accept or a dial once reached.
std::optional<std::uint64_t> MaxFds() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::optional<std::uint64_t> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  // statm counts in pages, and its second number is the resident set: 2560 pages of 4096 bytes
  // make 10485760 bytes.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Boot time (/proc/stat btime) plus the process's start in clock ticks
// after boot (field 22 of /proc/self/stat).
std::optional<double> StartTimeSeconds() {
  std::ifstream stat_all("/proc/stat");
  std::optional<std::uint64_t> btime;
  for (std::string line; std::getline(stat_all, line);)
    if (line.starts_with("btime ")) btime = std::stoull(line.substr(6));
  // Without the boot time the ticks below have nothing to be added to, so no start time is
  // reported.
  if (!btime) return std::nullopt;
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // the command name may hold spaces and parentheses: fields resume after the last ')'
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is number 3, the process state, so counting starts
  // there. The loop reads 20 fields, each overwriting the last, and leaves number 22 in field.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  const double ticks = std::stod(field);
  // The division is done in doubles to keep the fraction: at 100 ticks a second, 12345 ticks are
  // 123.45 seconds after boot.
  return static_cast<double>(*btime) + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// The order of the blocks is the order of the page. A new metric needs its Head directly before
// its samples, inside the same condition, or a header would stand without values.
std::string MetricsText(const ScrapeFigures& now, bool clients, bool policy_outcomes) {
  // Each set of counters is read once and used for the whole page, so samples from one set come
  // from the same summing. The store's and the clients' sets are read further down, only when
  // their sections are shown.
  const relay::RelayTotals relay = relay::ReadRelayCounters();
  const ServiceTotals service = ReadServiceCounters();
  std::string out;
  out.reserve(4096);

  Head(out, "tarnbox_wsvnc_relays_open", "gauge", "Relays between a viewer and a VNC server now open.");
  Sample(out, "tarnbox_wsvnc_relays_open", "", now.relays_open);
  Head(out, "tarnbox_wsvnc_relays_total", "counter", "Relays opened since the start.");
  Sample(out, "tarnbox_wsvnc_relays_total", "", relay.relays_opened);
  Head(out, "tarnbox_wsvnc_admissions_total", "counter", "Viewer requests by the outcome of their authorization.");
  // The shorter count cuts off the tail of the enum, so outcomes that only the session policy
  // produces must stay behind the plain ones. The index serves as both the enum value and the
  // array position.
  for (std::size_t i = 0; i < (policy_outcomes ? kAdmissionKinds : kPlainAdmissionKinds); ++i)
    Sample(out, "tarnbox_wsvnc_admissions_total",
           fmt::format("{{outcome=\"{}\"}}", AdmissionLabel(static_cast<Admission>(i))), service.admissions[i]);
  Head(out, "tarnbox_wsvnc_dial_failures_total", "counter", "Dials to a VNC server that failed.");
  Sample(out, "tarnbox_wsvnc_dial_failures_total", "", relay.dial_failures);
  Head(out, "tarnbox_wsvnc_backend_calls_in_flight", "gauge", "Calls to the management backend now under way.");
  Sample(out, "tarnbox_wsvnc_backend_calls_in_flight", "",
         Difference(service.backend_calls_started, service.backend_calls_ended));
  Head(out, "tarnbox_wsvnc_backend_calls_max", "gauge",
       "Calls to the management backend that may hold a connection at once; more wait for a place.");
  Sample(out, "tarnbox_wsvnc_backend_calls_max", "", now.backend_calls_max);
  Head(out, "tarnbox_wsvnc_ready", "gauge", "1 while /readyz answers 200 (accepting, no drain under way), else 0.");
  Sample(out, "tarnbox_wsvnc_ready", "", now.ready ? 1 : 0);
  // The one optional switches the whole store section: the gauges come from the caller's figures,
  // while the histogram and the errors are read from this process's counters.
  if (now.fleet) {
    Head(out, "tarnbox_wsvnc_store_up", "gauge", "1 while the fleet's shared store answers, else 0.");
    Sample(out, "tarnbox_wsvnc_store_up", "", now.fleet->store_up ? 1 : 0);
    const fleet::StoreTotals store = fleet::ReadStoreCounters();
    Histogram(out, "tarnbox_wsvnc_store_seconds", "Time the fleet's shared store took to answer a command.",
              store.seconds);
    Head(out, "tarnbox_wsvnc_store_errors_total", "counter",
         "Failed connections to the fleet's shared store and failed commands, by kind.");
    // Kinds that never occurred are written too, with 0, so each series exists from the first
    // scrape and a later increase can be seen.
    for (std::size_t i = 0; i < fleet::kStoreErrorKinds; ++i)
      Sample(out, "tarnbox_wsvnc_store_errors_total",
             fmt::format("{{kind=\"{}\"}}", fleet::StoreErrorLabel(static_cast<fleet::StoreError>(i))),
             store.errors[i]);
    Head(out, "tarnbox_wsvnc_fleet_sessions", "gauge",
         "Relays open across the fleet at this instance's last count through the shared store.");
    Sample(out, "tarnbox_wsvnc_fleet_sessions", "", now.fleet->sessions_seen);
  }
  if (now.names_limited) {
    Head(out, "tarnbox_wsvnc_name_full_total", "counter",
         "Admitted viewers whose name held its most sessions: refused, or an older session replaced.");
    // These labels are passed as an argument and not as a format string, so their braces are
    // single; the ones built with fmt::format need them doubled.
    Sample(out, "tarnbox_wsvnc_name_full_total", "{action=\"refused\"}", service.names_full);
    Sample(out, "tarnbox_wsvnc_name_full_total", "{action=\"replaced\"}", service.names_replaced);
  }
  if (now.session_rules) {
    Head(out, "tarnbox_wsvnc_clipboard_dropped_total", "counter",
         "Clipboard texts dropped at the gateway, by the way they went and why: the session's rule forbids that way, "
         "or the text is longer than its cap.");
    Sample(out, "tarnbox_wsvnc_clipboard_dropped_total", "{direction=\"to_server\",reason=\"rule\"}",
           relay.clipboard_to_server_denied);
    Sample(out, "tarnbox_wsvnc_clipboard_dropped_total", "{direction=\"to_server\",reason=\"size\"}",
           relay.clipboard_to_server_too_big);
    Sample(out, "tarnbox_wsvnc_clipboard_dropped_total", "{direction=\"to_viewer\",reason=\"rule\"}",
           relay.clipboard_to_viewer_denied);
    Sample(out, "tarnbox_wsvnc_clipboard_dropped_total", "{direction=\"to_viewer\",reason=\"size\"}",
           relay.clipboard_to_viewer_too_big);
    Head(out, "tarnbox_wsvnc_view_only_input_dropped_total", "counter",
         "Key, pointer and clipboard messages of view-only viewers dropped at the gateway.");
    Sample(out, "tarnbox_wsvnc_view_only_input_dropped_total", "", relay.input_dropped);
  }
  Histogram(out, "tarnbox_wsvnc_backend_call_seconds", "Time the management backend took to answer.",
            service.backend_call_seconds);
  Histogram(out, "tarnbox_wsvnc_dial_seconds", "Time a dial to a VNC server took, failed or not.", relay.dial_seconds);
  Head(out, "tarnbox_wsvnc_relay_bytes_total", "counter", "Bytes relayed, by direction.");
  Sample(out, "tarnbox_wsvnc_relay_bytes_total", "{direction=\"to_vnc\"}", relay.bytes_to_vnc);
  Sample(out, "tarnbox_wsvnc_relay_bytes_total", "{direction=\"to_viewer\"}", relay.bytes_to_viewer);

  if (clients) {
    const ClientTotals c = ReadClientCounters();
    Head(out, "tarnbox_wsvnc_limited_total", "counter",
         "Viewer requests answered 429 by a per-client limit, by reason.");
    // The array has no place for kNone, so the index is the enum value less one: value 1 reads
    // element 0. Adding a reason with the value 0 to this list would wrap the index.
    for (Limited l : {Limited::kRelays, Limited::kRate, Limited::kBanned})
      Sample(out, "tarnbox_wsvnc_limited_total", fmt::format("{{reason=\"{}\"}}", LimitedLabel(l)),
             c.limited[static_cast<std::size_t>(l) - 1]);
    Head(out, "tarnbox_wsvnc_forwarded_rejected_total", "counter",
         "Requests from a trusted proxy whose X-Forwarded-For did not read as addresses.");
    Sample(out, "tarnbox_wsvnc_forwarded_rejected_total", "", c.forwarded_rejected);
  }

  // The process figures are shown whatever the flags say, and each one stands alone: a failed read
  // drops its own metric and leaves the others.
  if (auto fds = OpenFds()) {
    Head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", "", *fds);
  }
  if (auto max = MaxFds()) {
    Head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    Sample(out, "process_max_fds", "", *max);
  }
  if (auto rss = ResidentBytes()) {
    Head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", "", *rss);
  }
  if (auto start = StartTimeSeconds()) {
    Head(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", "", *start);
  }
  return out;
}

}  // namespace tarn::service
