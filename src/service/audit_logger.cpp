#include "service/audit_logger.hpp"

#include "service/stdout_line.hpp"

namespace tarn::service {

void AuditLogger::Infof(const std::string& msg) {
  // the relay's close line is the only record of a session's end worth
  // keeping; "connecting" and "connected" would only double the admission line
  // called from the relay's teardown on a network thread, which must not wait for standard output
  if (msg.starts_with("close VNC: ")) QueueLine(msg);
}

}  // namespace tarn::service
