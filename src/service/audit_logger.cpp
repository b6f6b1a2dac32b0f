#include "service/audit_logger.hpp"

#include "service/stdout_line.hpp"

namespace tarn::service {

void AuditLogger::Infof(const std::string& msg) {
  // the relay's close line is the only record of a session's end worth
  // keeping; "connecting" and "connected" would only double the admission line
  if (msg.starts_with("close VNC: ")) PrintLine(msg);
}

}  // namespace tarn::service
