#include "service/operations/audit_lines.hpp"

#include "service/output/stdout_line.hpp"

namespace tarn::service {

void AuditLines::Closed(const relay::RelayEnd& end) {
  // told from the relay's teardown on a network thread, which must not wait for standard output
  QueueLine(relay::CloseLine(end));
}

}  // namespace tarn::service
