/*
 * Loads certificates and private keys from PEM files by reading the whole file into memory and
 * parsing it there with OpenSSL. A file that cannot be read is reported in `error`, while a
 * parsing failure is reported in `reason`, taken from OpenSSL's error queue. That queue belongs to
 * the thread and outlives a call, so each parse starts and ends with it empty.
 */
#include "net/pem_files.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tarn::net {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The BIO reads `data` in place without a copy, so the string must outlive it and stay unchanged.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Makes an encrypted block fail to parse; with no callback OpenSSL would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The reason of OpenSSL's last error, and the queue emptied for the next call.
std::string OpensslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? std::string(r) : std::string();
}

}  // namespace

bool ReadFile(const std::string& path, std::string& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::string reason = std::generic_category().message(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    error = fmt::format("open {}: {}", path, reason);
    return false;
  }
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart. After an error
  // `out` keeps what was read so far.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = fmt::format("read {}: input/output error", path);
    return false;
  }
  return true;
}

PemCertificates ReadPemCertificates(const std::string& path, PemFirst first) {
  PemCertificates out;
  std::string pem;
  if (!ReadFile(path, pem, out.error)) return out;
  ERR_clear_error();
  auto bio = MemoryBio(pem);
  X509* leaf = first == PemFirst::kWithTrust ? PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassphrase, nullptr)
                                             : PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr);
  if (leaf != nullptr) {
    out.certs.emplace_back(leaf);
    while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)) out.certs.emplace_back(more);
  }
  // the end of the file reads as "no start line"; anything else is a broken block
  const unsigned long last = ERR_peek_last_error();
  // A file without certificates also ends cleanly, with `certs` empty. `reason` is filled even at
  // a clean end, so only `clean_end` tells whether a block was broken.
  out.clean_end = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  out.reason = OpensslReason();
  return out;
}

PemKey ReadPemPrivateKey(const std::string& path) {
  PemKey out;
  std::string pem;
  if (!ReadFile(path, pem, out.error)) return out;
  ERR_clear_error();
  auto bio = MemoryBio(pem);
  out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  out.reason = out.key ? std::string() : OpensslReason();
  ERR_clear_error();
  return out;
}

}  // namespace tarn::net
