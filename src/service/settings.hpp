// The process-wide settings, read once from conf.ini at start and only read
// afterwards (without locks).
#pragma once

#include <cstdint>
#include <string>

namespace tarn::service {

extern std::int64_t Port;   // listening port; 0 until a good load
extern std::string Server;  // backend base URL
extern std::string KEY;     // shared key sent to the backend; never printed

// Loads conf.ini from the working directory; on failure prints one line on
// standard output and leaves the rest at the initial values.
void init();

}  // namespace tarn::service
