#include "main/exit_report.h"

#include "telemetry/log_format.h"

namespace stdin_agent {

std::string exit_error_line(const base::Error& error) {
  std::string line = "Error: ";
  telemetry::append_debug_str(line, error.to_string());
  return line;
}

}  // namespace stdin_agent
