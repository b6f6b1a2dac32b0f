// The one reader of request-target queries: splits a query into its pairs
// and percent-decodes them.  The resolver reads name, time and token with
// it, and the relay masks the token in logged targets with it, so both see
// the same pairs.
#pragma once

#include <string>
#include <string_view>

namespace tarn::net {

// The value of one hexadecimal digit, or -1.
int HexDigit(char c);

// Form decoding: '+' is a space and %XX a byte.  False on a malformed '%'
// (out then holds a part of the text).
bool QueryUnescape(std::string_view in, std::string& out);

// One non-empty pair of a query.  A pair without '=' has an empty value.
struct QueryPair {
  std::string_view raw;  // the pair as it stands in the target
  std::string name;      // decoded; meaningful only when name_ok
  std::string value;     // decoded; meaningful only when value_ok
  bool name_ok = false;
  bool value_ok = false;

  // A pair with a malformed escape in either half counts as absent.
  bool ok() const { return name_ok && value_ok; }
};

// Calls visit(const QueryPair&) for every non-empty pair of the query of
// `target` (the text after the first '?'), in order.  Pairs are separated by
// '&' and by ';'.
template <typename Visit>
void ForEachQueryPair(std::string_view target, Visit&& visit) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return;
  std::string_view rest = target.substr(mark + 1);
  QueryPair pair;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("&;");
    pair.raw = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (pair.raw.empty()) continue;
    const std::size_t eq = pair.raw.find('=');
    pair.name_ok = QueryUnescape(pair.raw.substr(0, eq), pair.name);
    pair.value_ok =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.raw.substr(eq + 1), pair.value);
    visit(static_cast<const QueryPair&>(pair));
  }
}

}  // namespace tarn::net
