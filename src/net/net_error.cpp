/*
 * Turns error codes and caught exceptions into log texts, so a reset connection under the op
 * "read" becomes "read: connection reset by peer".
 */
#include "net/net_error.hpp"

#include <boost/asio/error.hpp>

#include <cctype>

namespace tarn::net {

Error IoError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return Error("EOF");
  if (ec == boost::system::errc::timed_out) return Error(std::string(op) + ": i/o timeout");
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  if (op.empty()) return Error(std::move(reason));
  return Error(std::string(op) + ": " + reason);
}

std::string ThrownText(const std::exception_ptr& e) {
  try {
    // `e` must hold an exception; rethrowing is the only way to reach its type and text.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

}  // namespace tarn::net
