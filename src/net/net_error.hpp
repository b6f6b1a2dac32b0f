// The error value of the platform layer: a text the logs can print as it is.
// I/O calls return error codes; anything that carries a text of its own
// (close codes, "the received message is too big: 70000") is an Error.
#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace tarn::net {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The one place that turns an I/O failure into a log text: end of stream as
// "EOF", a passed deadline as "i/o timeout", otherwise "<op>: <reason>" with
// the system's reason in lower case.
Error IoError(std::string_view op, const boost::system::error_code& ec);

// What a thrown error says: its what(), or empty for one that is not a
// std::exception.
std::string ThrownText(const std::exception_ptr& e);

// The error of every send or receive on a connection already marked closed.
inline constexpr std::string_view kClosedText = "the connection has been closed";

}  // namespace tarn::net
