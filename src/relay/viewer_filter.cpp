#include "relay/viewer_filter.hpp"

#include "relay/relay_counters.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::relay {

namespace {

// the init message's shared flag, as a viewer asking to share sends it
constexpr std::uint8_t kShared = 1;

constexpr std::uint8_t kStruck[4] = {
    static_cast<std::uint8_t>((static_cast<std::uint32_t>(ViewerFilter::kStruckEncoding) >> 24) & 0xFF),
    static_cast<std::uint8_t>((static_cast<std::uint32_t>(ViewerFilter::kStruckEncoding) >> 16) & 0xFF),
    static_cast<std::uint8_t>((static_cast<std::uint32_t>(ViewerFilter::kStruckEncoding) >> 8) & 0xFF),
    static_cast<std::uint8_t>(static_cast<std::uint32_t>(ViewerFilter::kStruckEncoding) & 0xFF)};

std::int32_t Be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | p[3]);
}

}  // namespace

ViewerFilter::ViewerFilter(const SessionRules& rules, RfbInputReader::From from, RfbServerReader* server)
    : rules_(rules), reader_(from), server_(server) {}

void ViewerFilter::Tell(const RfbInputPiece& piece) {
  if (!told_version_ && reader_.Minor() != 0) {
    server_->ViewerVersion(reader_.Minor());
    told_version_ = true;
  }
  if (!told_security_ && reader_.SecurityType()) {
    server_->ViewerSecurityType(*reader_.SecurityType());
    told_security_ = true;
  }
  if (piece.head_ends && piece.part == RfbInputPart::kPixelFormat) server_->ViewerPixelFormat(*reader_.PixelFormat());
}

void ViewerFilter::Begin(std::size_t payloads) {
  own_.clear();
  // a held head and a held encoding at most per payload's start, and one struck
  // encoding's worth: what Own hands out never moves within one receive
  own_.reserve((payloads + 1) * (held_.size() + entry_.size()));
}

std::span<const std::uint8_t> ViewerFilter::Own(std::span<const std::uint8_t> bytes) {
  const std::size_t at = own_.size();
  own_.insert(own_.end(), bytes.begin(), bytes.end());
  return {own_.data() + at, bytes.size()};
}

bool ViewerFilter::Struck(std::int32_t encoding) const {
  // under a cap every clipboard text must have a plain length, which the extended clipboard's has not
  if (rules_.clipboard_max_bytes && encoding == kExtendedClipboard) return true;
  // the server's stream is read: it may use no encoding its reader cannot delimit
  return server_ != nullptr && !RfbServerReader::Knows(encoding);
}

bool ViewerFilter::Keeps(RfbInputPart part) {
  auto& counters = RelayCounters::Mine();
  switch (part) {
    case RfbInputPart::kKey:
    case RfbInputPart::kPointer:
      if (!rules_.view_only) return true;
      counters.input_dropped.Add();
      return false;
    case RfbInputPart::kCutText: {
      if (rules_.view_only) {
        counters.input_dropped.Add();
        return false;
      }
      if (rules_.clipboard == ClipboardFlow::kToViewer || rules_.clipboard == ClipboardFlow::kNone) {
        counters.clipboard_to_server_denied.Add();
        return false;
      }
      if (!rules_.clipboard_max_bytes) return true;
      const std::int32_t length = reader_.CutTextLength().value_or(0);
      // the extended clipboard was struck from the encodings: the server never asked for it
      if (length < 0) {
        counters.clipboard_to_server_denied.Add();
        return false;
      }
      if (static_cast<std::uint64_t>(length) <= *rules_.clipboard_max_bytes) return true;
      counters.clipboard_to_server_too_big.Add();
      return false;
    }
    default:
      return true;
  }
}

bool ViewerFilter::Pass(std::span<const std::uint8_t> payload, std::vector<boost::asio::const_buffer>& out) {
  const std::uint8_t* p = payload.data();
  const std::size_t n = payload.size();
  // [run, i) is the stretch of this payload that goes on as it stands
  std::size_t run = 0;
  std::size_t i = 0;
  auto cut = [&](std::size_t end, std::size_t resume) {
    if (end > run) out.emplace_back(p + run, end - run);
    run = resume;
  };
  auto emit = [&](std::span<const std::uint8_t> bytes) { out.emplace_back(bytes.data(), bytes.size()); };

  while (i < n) {
    const RfbInputPiece piece = reader_.Next({p + i, n - i});
    const std::size_t at = i;
    i += piece.size;
    if (piece.part == RfbInputPart::kUnread) {
      cut(at, i);
      held_size_ = 0;
      return false;
    }
    if (server_ != nullptr) Tell(piece);
    if (piece.head) {
      if (!piece.head_ends) {
        // a head cut across payloads waits, held, until its part and length are known
        cut(at, i);
        std::memcpy(&held_[held_size_], p + at, piece.size);
        held_size_ += piece.size;
        continue;
      }
      drop_ = !Keeps(piece.part);
      if (held_size_ > 0) {
        cut(at, i);
        if (!drop_) {
          std::memcpy(&held_[held_size_], p + at, piece.size);
          emit(Own({held_.data(), held_size_ + piece.size}));
        }
        held_size_ = 0;
      } else if (drop_) {
        cut(at, i);
      } else if (piece.part == RfbInputPart::kClientInit && rules_.force_shared) {
        cut(at, i);
        emit({&kShared, 1});
      }
      if (piece.part == RfbInputPart::kEncodings) entry_size_ = 0;
      continue;
    }
    if (drop_) {
      cut(at, i);
      continue;
    }
    if (piece.part != RfbInputPart::kEncodings || (!rules_.clipboard_max_bytes && server_ == nullptr)) continue;
    // the encodings' list, one 4-byte number at a time: a struck one is replaced in place
    for (std::size_t k = at; k < i;) {
      if (entry_size_ > 0 || i - k < 4) {
        const std::size_t take = std::min(entry_.size() - entry_size_, i - k);
        cut(k, k + take);
        std::memcpy(&entry_[entry_size_], p + k, take);
        entry_size_ += take;
        k += take;
        if (entry_size_ == entry_.size()) {
          emit(Struck(Be32(entry_.data())) ? std::span<const std::uint8_t>(kStruck) : Own(entry_));
          entry_size_ = 0;
        }
        continue;
      }
      if (Struck(Be32(p + k))) {
        cut(k, k + 4);
        emit(kStruck);
      }
      k += 4;
    }
  }
  cut(n, n);
  return true;
}

}  // namespace tarn::relay
