// Every diagnostic line of the service goes through here: formatted into one
// string and written with one write(2), so lines from concurrent requests
// never mix.
#pragma once

#include <string_view>

namespace tarn::service {

// Writes `line` and a line feed to standard output in a single write.
void PrintLine(std::string_view line);

// Tests point the output somewhere else (a pipe); -1 restores stdout.
void SetOutputFdForTest(int fd);

}  // namespace tarn::service
