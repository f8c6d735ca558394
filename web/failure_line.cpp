#include "web/failure_line.h"

#include <unistd.h>

#include "base/whole_write.h"
#include "text/control_escapes.h"

namespace quibo {

Text FailureLine(const Text& url, std::string_view reason) {
  return "quibo: " + EscapeUrlForMessage(url) + ": " + std::string(reason) + "\n";
}

void ReportFailure(const Text& url, std::string_view reason) {
  // One write, so that lines from requests on different threads never mix;
  // with nowhere to tell it, the request's result still stands.
  WriteWhole(STDERR_FILENO, FailureLine(url, reason));
}

}  // namespace quibo
