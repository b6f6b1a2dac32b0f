#include "service/backend/gzip_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarn::service {

GzipReader::~GzipReader() {
  if (started_) inflateEnd(&zs_);
}

bool GzipReader::Feed(std::string_view in, std::string& out, std::size_t cap, std::string& err) {
  if (!started_) {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      err = "gzip: cannot start the decoder";
      return false;
    }
    started_ = true;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[16384];
  for (;;) {
    if (ended_) {
      if (zs_.avail_in == 0) break;
      // Another member follows the one that ended.
      inflateReset(&zs_);
      ended_ = false;
    }
    zs_.next_out = chunk;
    zs_.avail_out = sizeof chunk;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t got = sizeof chunk - zs_.avail_out;
    if (got > cap - std::min(cap, out.size())) {
      err = fmt::format("response body larger than {} bytes", cap);
      return false;
    }
    out.append(reinterpret_cast<const char*>(chunk), got);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    // Z_BUF_ERROR: no progress until more input arrives.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data");
      return false;
    }
    // A full chunk may leave output pending even with all input used.
    if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
  }
  return true;
}

}  // namespace tarn::service
