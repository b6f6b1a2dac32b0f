/*
 * Builds a result line whole in memory and passes it straight to write, so it never sits in a
 * stdio buffer when _exit ends the process without destructors or exit handlers; fflush first
 * pushes out what stdio still holds.
 */
#include "load_results.hpp"

#include "load_relays.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>

namespace tarn::load {

void Emit(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ",";
    line += fmt::format("\"{}\":{}", fields[i].first, fields[i].second);
  }
  line += "}\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::string Q(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += (c == '"' || c == '\\') ? '\'' : c;
  return out + "\"";
}

std::string N(double v) { return fmt::format("{:.6g}", v); }

void Fail(const std::string& why) {
  Emit({{"relay", Q(opt.label)}, {"scenario", Q(opt.scenario)}, {"relays", N(opt.relays)}, {"error", Q(why)}});
  std::fflush(nullptr);
  ::_exit(1);
}

void Finish() {
  std::fflush(nullptr);
  ::_exit(0);
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ten values at p 0.5 give index 5, the sixth smallest; p 1 gives 10, which the min holds at 9.
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace tarn::load
