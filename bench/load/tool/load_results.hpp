// How a load run reports: one JSON line per result on standard output, or
// one line with the error, and the process ends without waiting for the work
// still under way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::load {

// Writes {"k":v,...} as one line with one write; values are already JSON (see Q and N).
void Emit(const std::vector<std::pair<std::string, std::string>>& fields);
// A JSON string (quotes and backslashes become single quotes).
std::string Q(std::string_view s);
// A JSON number.
std::string N(double v);

// Writes the run's error line and exits 1.
[[noreturn]] void Fail(const std::string& why);

// Ends the run with its line written, leaving behind whatever is still under
// way: coroutines that refer to the scenario's own state must never resume.
[[noreturn]] void Finish();

// The p-quantile (0..1) of `v`, which it sorts; 0 for none.
double Percentile(std::vector<double>& v, double p);

}  // namespace tarn::load
