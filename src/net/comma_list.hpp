// The pieces of a comma-separated list, each with its white space cut, for
// the lists that settings and headers carry.
#pragma once

#include "net/trim_space.hpp"

#include <string_view>

namespace tarn::net {

// Calls `item` with each piece of `text` in order (an empty text is one empty
// piece, a trailing comma ends in one) until it returns false; whether it
// took every piece.
template <typename Item>
constexpr bool ForEachCommaItem(std::string_view text, Item&& item) {
  for (;;) {
    const std::size_t comma = text.find(',');
    if (!item(TrimSpace(text.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace tarn::net
