/*
 * Turns a failed relay pump into one line on standard error, with the text built by a function of
 * its own so that it can be had without printing.
 */
#include "service/output/relay_error_lines.hpp"

#include "net/line_writer.hpp"

#include <fmt/format.h>

namespace tarn::service {

std::string PumpFailedLine(relay::EndedBy side, std::string_view addr, std::string_view what) {
  return fmt::format("relay: {} {} ended by an error: {}", side == relay::EndedBy::kViewer ? "viewer" : "VNC server",
                     addr, what);
}

void RelayErrorLines::PumpFailed(relay::EndedBy side, std::string_view addr, std::string_view what) {
  net::StderrLine(PumpFailedLine(side, addr, what));
}

}  // namespace tarn::service
