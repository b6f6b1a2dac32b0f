/*
 * Fills a secret's buffer and cleanses it before its memory is let go.
 */
#include "relay/secret.hpp"

#include <openssl/crypto.h>

namespace tarn::relay {

Secret::Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // The move below would release the old bytes uncleansed.
    Wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void Secret::Wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  // Comes last: the cleanse needs the size that this resets.
  bytes_.clear();
}

}  // namespace tarn::relay
