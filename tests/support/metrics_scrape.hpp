// The sample lines of a /metrics page: "name{labels}" to its value.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace tarn::test {

inline std::map<std::string, std::string> SampleLines(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

}  // namespace tarn::test
