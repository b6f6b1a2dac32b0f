// A viewer's RFB stream as steps (each a client message or handshake step,
// and whether it is a person's input), as a browser viewer sends them: for
// the tests of the readers and the filter stage; and the ways they cut a stream.
#pragma once

#include "relay/handshake_script.hpp"
#include "relay/session_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarn::relay {

// the byte strings of the handshake tests' scripts
using test::B;
using test::Bytes;
using test::Text;

inline Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One client message (or handshake step) and whether it is a person's input.
struct Step {
  Bytes bytes;
  bool input;
};

inline const Step kVersion38{Text("RFB 003.008\n"), false};
inline const Step kClientInit{B({1}), false};
inline const Step kPixelFormat{Cat({B({0, 0, 0, 0}), B({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0})}),
                               false};
// noVNC's encodings list: many pseudo-encodings, negative numbers included
inline const Step kEncodings{
    Cat({B({2, 0, 0, 3}), B({0, 0, 0, 7}), B({0xFF, 0xFF, 0xFE, 0xFC}), B({0xFF, 0xFF, 0xFF, 0x21})}), false};
inline const Step kUpdateRequest{B({3, 1, 0, 0, 0, 0, 4, 0, 3, 0}), false};
inline const Step kPointer{B({5, 1, 0, 10, 0, 20}), true};
inline const Step kKey{B({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}), true};
inline const Step kQemuKey{B({255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0x1E}), true};
inline const Step kCutText{Cat({B({6, 0, 0, 0, 0, 0, 0, 5}), Text("hello")}), true};
// the extended clipboard's negative length: -(4 + 3) bytes follow
inline const Step kCutTextExtended{Cat({B({6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF9}), B({0, 0, 0, 1, 'a', 'b', 'c'})}),
                                   true};
inline const Step kFence{Cat({B({248, 0, 0, 0, 0x80, 0, 0, 3, 4}), B({1, 2, 3, 4})}), false};
inline const Step kContinuous{B({150, 1, 0, 0, 0, 0, 4, 0, 3, 0}), false};
inline const Step kDesktopSize{Cat({B({251, 0, 4, 0, 3, 0, 2, 0}), Zeros(32)}), false};
inline const Step kXvp{B({250, 0, 1, 2}), false};

inline std::vector<Step> NoVncSession(bool vnc_auth) {
  std::vector<Step> s{kVersion38};
  if (vnc_auth) {
    s.push_back({B({2}), false});
    s.push_back({Bytes(16, 0xAB), false});
  } else {
    s.push_back({B({1}), false});
  }
  for (const Step& m :
       {kClientInit, kPixelFormat, kEncodings, kUpdateRequest, kFence, kContinuous, kUpdateRequest, kPointer,
        kUpdateRequest, kKey, kQemuKey, kDesktopSize, kCutText, kCutTextExtended, kXvp, kPointer, kUpdateRequest})
    s.push_back(m);
  return s;
}

inline Bytes Flatten(const std::vector<Step>& steps) {
  Bytes out;
  for (const auto& s : steps) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

// Rules that let the clipboard go one way only, or that cap its texts.
inline SessionRules Flowing(ClipboardFlow flow) {
  SessionRules r;
  r.clipboard = flow;
  return r;
}
inline SessionRules Capped(std::uint64_t bytes) {
  SessionRules r;
  r.clipboard_max_bytes = bytes;
  return r;
}

// Every way of cutting `stream` that the tests of a reader or filter try:
// whole, in two at every byte, byte by byte.
inline std::vector<std::vector<Bytes>> EveryCut(const Bytes& stream) {
  std::vector<std::vector<Bytes>> cuts{{stream}};
  for (std::size_t at = 1; at < stream.size(); ++at)
    cuts.push_back({Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at)),
                    Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end())});
  std::vector<Bytes> bytewise;
  for (std::uint8_t b : stream) bytewise.push_back({b});
  cuts.push_back(bytewise);
  return cuts;
}

}  // namespace tarn::relay
