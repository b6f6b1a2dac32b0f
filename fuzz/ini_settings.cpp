// The settings load on arbitrary conf.ini bytes: parse, then read the three
// websocket keys the way service/settings.cpp does, substitution included.
#include "ini/ini_file.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using tarn::ini::NumberError;

// A substituted value never outgrows both its raw text and the cap.
void CheckSubstituted(const tarn::ini::Key& key, const std::string& value) {
  if (value.size() > std::max(key.RawValue().size(), tarn::ini::kMaxSubstitutedSize)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = tarn::ini::LoadBytes({reinterpret_cast<const char*>(data), size});
  if (!loaded) {
    // a failed load always has a line to print
    if (loaded.error.empty()) __builtin_trap();
    return 0;
  }
  tarn::ini::Section& ws = loaded.file->GetSection("websocket");

  const tarn::ini::Key& port = ws.GetKey("port");
  CheckSubstituted(port, port.String());
  const tarn::ini::ParsedInt64 n = port.Int64();
  // a broken number reads as 0 and one out of range as the nearest limit, never anything else
  if (n.error == NumberError::kSyntax && n.value != 0) __builtin_trap();
  if (n.error == NumberError::kRange && n.value != std::numeric_limits<std::int64_t>::max() &&
      n.value != std::numeric_limits<std::int64_t>::min())
    __builtin_trap();

  // the load reads these only after a good port; read them always, for the substitution
  for (const char* name : {"server", "key"}) {
    const tarn::ini::Key& key = ws.GetKey(name);
    CheckSubstituted(key, key.String());
  }
  return 0;
}
