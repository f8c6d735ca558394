#include "web/failure_line.h"

#include <unistd.h>

#include <atomic>

#include "base/whole_write.h"
#include "text/control_escapes.h"

namespace quibo {

namespace {

std::atomic<FailureWording> g_wording{nullptr};

}  // namespace

void UseFailureWording(FailureWording wording) {
  g_wording.store(wording);
}

std::string InUsersWords(const char* english) {
  const FailureWording wording = g_wording.load();
  return wording == nullptr ? std::string(english) : wording(english);
}

Text FailureLine(const Text& url, std::string_view reason) {
  return "quibo: " + EscapeUrlForMessage(url) + ": " + InUsersWords(std::string(reason).c_str()) +
         "\n";
}

void ReportFailure(const Text& url, std::string_view reason) {
  // One write, so that lines from requests on different threads never mix;
  // with nowhere to tell it, the request's result still stands.
  WriteWhole(STDERR_FILENO, FailureLine(url, reason));
}

}  // namespace quibo
