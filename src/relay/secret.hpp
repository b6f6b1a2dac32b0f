// A secret handed down from the backend's reply (a VNC password): held in
// heap memory of its own that is wiped when it is dropped, and never printed:
// there is no way to format it, only its bytes for the one step that uses them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarn::relay {

class Secret {
 public:
  Secret() = default;
  // Copies `text`; the caller wipes its own copy.
  explicit Secret(std::string_view text);
  ~Secret() { Wipe(); }
  // moved, never copied: a copy would be one more place to wipe
  Secret(Secret&& o) noexcept = default;
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // Overwrites the bytes with zeros the compiler may not leave out, and forgets them.
  void Wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tarn::relay
