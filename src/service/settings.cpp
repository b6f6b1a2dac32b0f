// The settings load: conf.ini from the working directory, once, before the
// listener opens. A failure prints one line and leaves the rest initial.
#include "service/settings.hpp"

#include "ini/number_syntax.hpp"
#include "service/stdout_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tarn::service {

std::int64_t Port = 0;
std::string Server;
std::string KEY;

namespace {

namespace ip = boost::asio::ip;

constexpr std::int64_t kMaxSeconds = 1'000'000'000;  // far beyond any grace, far below clock overflow
constexpr std::int64_t kMaxBackendCalls = 1'000'000;

// A whole number in the file's number syntax within [low, high].
std::optional<std::int64_t> WholeNumber(const std::string& text, std::int64_t low, std::int64_t high) {
  const ini::ParsedInt64 n = ini::ParseInt64(text);
  if (n.error != ini::NumberError::kNone || n.value < low || n.value > high) return std::nullopt;
  return n.value;
}

// An IP address literal; an IPv6 one may stand in brackets.
std::optional<ip::address> IpAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// "host:port", "[v6]:port" or ":port" (every address); the port 1 to 65535.
std::optional<ListenAddress> HostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  const int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return std::nullopt;
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(n);
  if (host.empty()) return out;
  // a bare IPv6 address would be ambiguous with its port: it needs brackets
  if (host.front() != '[' && host.find(':') != std::string_view::npos) return std::nullopt;
  out.host = IpAddress(host);
  if (!out.host) return std::nullopt;
  return out;
}

std::optional<bool> Flag(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
  if (text == "false" || text == "no" || text == "off" || text == "0") return false;
  return std::nullopt;
}

}  // namespace

OperationsReading ReadOperations(const ini::File& file) {
  OperationsReading out;
  const ini::Section* section = file.FindSection("operations");
  if (section == nullptr) return out;
  OperationsSettings& s = out.settings;
  for (const std::string& name : section->KeyNames()) {
    const std::string value = section->FindKey(name)->String();
    std::string_view why;
    if (name == "metrics") {
      s.metrics = HostPort(value);
      if (!s.metrics) why = "is not an address and port such as 127.0.0.1:9120, [::1]:9120 or :9120";
    } else if (name == "drain") {
      if (auto n = WholeNumber(value, 0, kMaxSeconds)) {
        s.drain = std::chrono::seconds(*n);
      } else {
        why = "is not a number of seconds from 0 to 1000000000";
      }
    } else if (name == "audit") {
      if (auto f = Flag(value)) {
        s.audit = *f;
      } else {
        why = "is neither true nor false";
      }
    } else if (name == "address") {
      s.address = IpAddress(value);
      if (!s.address) why = "is not an IP address";
    } else if (name == "max_backend_calls") {
      if (auto n = WholeNumber(value, 1, kMaxBackendCalls)) {
        s.max_backend_calls = static_cast<std::size_t>(*n);
      } else {
        why = "is not a number from 1 to 1000000";
      }
    } else if (name == "head_timeout") {
      if (auto n = WholeNumber(value, 1, kMaxSeconds)) {
        s.head_timeout = std::chrono::seconds(*n);
      } else {
        why = "is not a number of seconds from 1 to 1000000000";
      }
    } else {
      out.error = fmt::format("conf.ini [operations] {}: unknown key", name);
      return out;
    }
    if (!why.empty()) {
      out.error = fmt::format("conf.ini [operations] {}: {:?} {}", name, value, why);
      return out;
    }
  }
  return out;
}

OperationsReading init() {
  auto loaded = ini::LoadFile("conf.ini");
  if (!loaded) {
    PrintLine(loaded.error);
    return {};
  }
  ini::File& file = *loaded.file;
  // the operator's section is read whatever becomes of the port below
  OperationsReading operations = ReadOperations(file);

  // A value that breaks the number syntax reads as 0 and is refused here.
  const std::int64_t port = file.GetSection("websocket").GetKey("port").Int64().value;
  if (port < 1 || port > 65535) {
    PrintLine("Port > 0 And Port < 65535");
    return operations;
  }
  Port = port;
  Server = file.GetSection("websocket").GetKey("server").String();
  KEY = file.GetSection("websocket").GetKey("key").String();
  return operations;
}

}  // namespace tarn::service
