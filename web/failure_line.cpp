#include "web/failure_line.h"

#include <unistd.h>

#include <cerrno>

namespace quibo {

Text FailureLine(const Text& url, std::string_view reason) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Text line = "quibo: ";
  for (unsigned char c : url) {
    if (c >= 0x20 && c < 0x7F) {
      line += char(c);
    } else {
      line += '%';
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
  }
  line += ": ";
  line += reason;
  line += '\n';
  return line;
}

void ReportFailure(const Text& url, std::string_view reason) {
  const Text line = FailureLine(url, reason);
  for (size_t done = 0; done < line.size();) {
    const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to tell it: the request's result still stands
    done += size_t(written);
  }
}

}  // namespace quibo
