// The relay's logger when the operator asks for audit lines: each relay's
// close line goes to standard output through the service's line writer; the
// relay's other diagnostics stay silent.
#pragma once

#include "relay/proxy_config.hpp"

namespace tarn::service {

class AuditLogger final : public relay::Logger {
 public:
  void Debugf(const std::string&) override {}
  void Errorf(const std::string&) override {}
  void Infof(const std::string& msg) override;
  void Warnf(const std::string&) override {}
};

}  // namespace tarn::service
