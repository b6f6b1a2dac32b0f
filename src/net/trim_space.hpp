// Space and tab (and the line breaks and other ASCII white space a header or
// a setting may carry) cut from both ends of a piece of text.
#pragma once

#include <string_view>

namespace tarn::net {

constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarn::net
