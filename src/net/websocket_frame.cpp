/*
 * Turns payloads into outgoing frames and cuts a viewer's bytes back into messages, pings, pongs
 * and a close. Outgoing frames, close frames included, share one header writer and are appended to
 * a vector the caller owns. Incoming bytes are walked frame by frame; an unfinished tail is not
 * counted as taken, so the caller must offer it again with more bytes behind it. Between calls the
 * reader carries over an unfinished fragmented message, while unfragmented payloads stay as spans
 * into the caller's buffer. Feed takes nothing unless the stop it is given starts as None.
 */
#include "net/websocket_frame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarn::net::ws {

std::size_t EncodeHeader(std::uint8_t* out, Opcode op, std::size_t payload_len) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (payload_len <= 125) {
    out[1] = static_cast<std::uint8_t>(payload_len);
    return 2;
  }
  // 126 announces a 16-bit length, high byte first: 300 goes out as 126, 1, 44.
  out[1] = 126;
  out[2] = static_cast<std::uint8_t>(payload_len >> 8);
  out[3] = static_cast<std::uint8_t>(payload_len);
  return 4;
}

void AppendFrame(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload) {
  std::uint8_t head[kMaxServerHeader];
  const std::size_t n = EncodeHeader(head, op, payload.size());
  out.insert(out.end(), head, head + n);
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendCloseFrame(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view reason) {
  std::uint8_t payload[125];
  std::size_t n = 0;
  // The code takes two of the 125 bytes, so a reason is cut at 123. With code 0 the payload stays
  // empty and the reason is dropped.
  if (code != 0) {
    payload[0] = static_cast<std::uint8_t>(code >> 8);
    payload[1] = static_cast<std::uint8_t>(code);
    // control frames carry at most 125 bytes
    const std::size_t r = std::min<std::size_t>(reason.size(), 123);
    std::memcpy(payload + 2, reason.data(), r);
    n = 2 + r;
  }
  AppendFrame(out, Opcode::Close, {payload, n});
}

void Unmask(std::uint8_t* data, std::size_t len, const std::uint8_t mask[4], std::size_t offset) {
  std::uint8_t m[4];
  // Rotates the mask so that m[0] belongs to data[0]: offset 5 starts with mask[1].
  for (int i = 0; i < 4; ++i) m[i] = mask[(offset + i) & 3];
  std::size_t i = 0;
  // eight bytes at a time; memcpy keeps it free of alignment assumptions
  std::uint64_t m8;
  std::uint32_t m4;
  std::memcpy(&m4, m, 4);
  // Both halves hold the same four bytes, so the word is right in either byte order. The loop
  // below advances by 8, a multiple of the mask length, so the tail can still index m by i & 3.
  m8 = (static_cast<std::uint64_t>(m4) << 32) | m4;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= m8;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < len; ++i) data[i] ^= m[i & 3];
}

bool IsValidUtf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms, and F5 upwards lies past U+10FFFF, so they fall
    // through to the refusal. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are not UTF-8
    if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += need + 1;
  }
  return true;
}

bool FrameReader::Violate(Stop& stop, std::uint16_t code, std::string reason) {
  stop.kind = Stop::Kind::Violation;
  stop.code = code;
  stop.reason = std::move(reason);
  return false;
}

std::size_t FrameReader::Feed(std::span<std::uint8_t> buf, std::vector<Event>& events, Stop& stop) {
  // Ends the life of spans handed out for fragmented messages by the previous call.
  assembled_.clear();
  std::size_t pos = 0;
  while (stop.kind == Stop::Kind::None) {
    const std::size_t avail = buf.size() - pos;
    if (avail < 2) break;
    std::uint8_t* p = buf.data() + pos;
    const bool fin = (p[0] & 0x80) != 0;
    const auto op = static_cast<std::uint8_t>(p[0] & 0x0F);
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    if (masked) head += 4;
    // a length no buffer can hold stays incomplete until the size limit ends it
    if (len > (std::uint64_t{1} << 40) || avail < head + len) break;
    // a frame over the limit, header included, is never taken: it stays in the
    // buffer like an incomplete one until the buffered-size limit ends the connection
    if (head + len > max_message_) break;
    const std::size_t plen = static_cast<std::size_t>(len);
    std::uint8_t* payload = p + head;
    // Advanced before the rules run, so a frame that breaks one still counts as taken. Events from
    // earlier frames stay in the list.
    pos += head + plen;

    // the rules, in their order
    if (!masked) return Violate(stop, 1002, "Protocol error: Frame not masked"), pos;
    // The key is the last four bytes of the header. This must follow the masked check, since
    // without a key those bytes would be something else.
    Unmask(payload, plen, p + head - 4);
    if (op >= 8 && plen > 125) return Violate(stop, 1009, "The control frame message too big"), pos;
    std::span<const std::uint8_t> data{payload, plen};
    switch (op) {
      case 0:  // continuation
        if (!fragmenting_ || frag_.empty())
          return Violate(stop, 1002, "Protocol error: Unexpected continuation frame"), pos;
        frag_.insert(frag_.end(), data.begin(), data.end());
        // The earlier limit sees one frame at a time; this one bounds the sum. With a limit of
        // 100, two fragments of 60 each pass singly but fail here at 120.
        if (frag_.size() > max_message_) return Violate(stop, 1009, "The message is too big"), pos;
        if (fin) {
          // The bytes move to a heap block of their own, so the event's span survives the next
          // fragmented message in this buffer.
          assembled_.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(frag_)));
          frag_ = {};
          fragmenting_ = false;
          events.push_back({Event::Kind::Message, frag_type_, *assembled_.back()});
        }
        break;
      case 1:
      case 2:
        if (fragmenting_ && !frag_.empty()) return Violate(stop, 1002, "Protocol error: Unexpected new frame"), pos;
        if (!fin && fragmenting_) return Violate(stop, 1002, "Protocol error: more new fragmented"), pos;
        if (fin) {
          fragmenting_ = false;
          events.push_back({Event::Kind::Message, static_cast<Opcode>(op), data});
        } else {
          fragmenting_ = true;
          // Continuations carry opcode 0, so the type is kept from the first fragment. Its bytes
          // are copied because the caller's buffer may be reused before the rest arrives.
          frag_type_ = static_cast<Opcode>(op);
          frag_.assign(data.begin(), data.end());
        }
        break;
      case 8: {
        if (!fin) return Violate(stop, 1003, "Unsupported: Fragmented close"), pos;
        if (plen > 2 && !IsValidUtf8(data.subspan(2)))
          return Violate(stop, 1002, "Protocol error: Invalid UTF-8 in close"), pos;
        stop.kind = Stop::Kind::CloseReceived;
        // 03 E8 reads as 1000. A nonzero code implies at least two payload bytes, so plen - 2
        // below cannot wrap.
        const std::uint16_t code = plen >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
        if (code == 0) {
          stop.code = 1005;
          stop.reason = "No close status code specified by peer";
          stop.has_status = false;
        } else {
          stop.code = code;
          stop.reason.assign(reinterpret_cast<const char*>(data.data()) + 2, plen - 2);
          stop.has_status = true;
        }
        return pos;
      }
      case 9:
        if (!fin) return Violate(stop, 1003, "Unsupported: Fragmented ping"), pos;
        // Control frames leave the fragment state alone, so a ping may arrive between two
        // fragments.
        events.push_back({Event::Kind::Ping, Opcode::Ping, data});
        break;
      case 10:
        if (!fin) return Violate(stop, 1003, "Unsupported: Fragmented pong"), pos;
        events.push_back({Event::Kind::Pong, Opcode::Pong, data});
        break;
      default:
        return Violate(stop, 1003, fmt::format("Unsupported: Unknown opcode 0x{:02x}", op)), pos;
    }
  }
  return pos;
}

}  // namespace tarn::net::ws
