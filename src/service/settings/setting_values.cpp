#include "service/settings/setting_values.hpp"

#include "ini/number_syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarn::service {

namespace ip = boost::asio::ip;

std::optional<std::int64_t> WholeNumber(const std::string& text, std::int64_t low, std::int64_t high) {
  const ini::ParsedInt64 n = ini::ParseInt64(text);
  if (n.error != ini::NumberError::kNone || n.value < low || n.value > high) return std::nullopt;
  return n.value;
}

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

std::string ReadSection(const ini::Section& section, std::string_view section_name,
                        const std::function<std::string(const std::string& key, const std::string& value)>& read) {
  for (const std::string& name : section.KeyNames()) {
    const std::string value = section.FindKey(name)->String();
    const std::string why = read(name, value);
    if (why == kUnknownKey) return fmt::format("conf.ini [{}] {}: unknown key", section_name, name);
    if (!why.empty()) return fmt::format("conf.ini [{}] {}: {:?} {}", section_name, name, value, why);
  }
  return {};
}

}  // namespace tarn::service
