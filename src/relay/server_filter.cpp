#include "relay/server_filter.hpp"

#include "relay/relay_counters.hpp"

#include <cstring>

namespace tarn::relay {

bool ServerFilter::Keeps() {
  auto& counters = RelayCounters::Mine();
  if (rules_.clipboard == ClipboardFlow::kToServer || rules_.clipboard == ClipboardFlow::kNone) {
    counters.clipboard_to_viewer_denied.Add();
    return false;
  }
  if (!rules_.clipboard_max_bytes) return true;
  const std::int64_t length = reader_.CutTextLength().value_or(0);
  // the extended clipboard was struck from the viewer's encodings: the viewer never asked for it
  if (length < 0) {
    counters.clipboard_to_viewer_denied.Add();
    return false;
  }
  if (static_cast<std::uint64_t>(length) <= *rules_.clipboard_max_bytes) return true;
  counters.clipboard_to_viewer_too_big.Add();
  return false;
}

std::span<std::uint8_t> ServerFilter::Pass(std::uint8_t* data, std::size_t n) {
  std::uint8_t* begin = data;
  std::uint8_t* w = data;  // where the next byte that goes on is put
  std::size_t r = 0;
  while (r < n) {
    const RfbServerPiece piece = reader_.Next({data + r, n - r});
    std::uint8_t* at = data + r;
    r += piece.size;
    if (piece.part == RfbServerPart::Unread) break;
    if (piece.part == RfbServerPart::CutText && !decided_) {
      if (!reader_.CutTextLength()) {
        // the head ends this read: held until the next one completes it
        std::memcpy(&held_[held_size_], at, piece.size);
        held_size_ += piece.size;
        continue;
      }
      decided_ = true;
      keep_ = Keeps();
      if (keep_ && held_size_ > 0) {
        // the head's start was held from the last read, whose bytes have gone: it goes first
        begin = data - held_size_;
        std::memcpy(begin, held_.data(), held_size_);
      }
      held_size_ = 0;
    }
    const bool passes = piece.part != RfbServerPart::CutText || keep_;
    if (piece.part == RfbServerPart::CutText && piece.ends) decided_ = false;
    if (!passes) continue;
    if (w != at) std::memmove(w, at, piece.size);
    w += piece.size;
  }
  return {begin, static_cast<std::size_t>(w - begin)};
}

}  // namespace tarn::relay
