// A gzip body decoded as it arrives, member after member, within a cap on
// what it decodes to.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::service {

class GzipReader {
 public:
  GzipReader() = default;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader();

  // Appends what `in` decodes to onto `out`, failing (with the reader's
  // message in err) on bad data or when out would pass `cap` bytes.
  bool Feed(std::string_view in, std::string& out, std::size_t cap, std::string& err);

  // An empty body reads as empty; one that stops inside a member does not.
  bool Complete() const { return !started_ || ended_; }

 private:
  z_stream zs_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace tarn::service
