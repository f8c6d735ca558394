// The robot's request log: one line on stderr per answered request, safe to
// read on a terminal whatever the client sent.
#pragma once

#include <string>
#include <string_view>

namespace quibo::robot {

// "2024-01-02T03:04:05Z 127.0.0.1:54321 POST /ajax.php 200 0.3ms\n": the UTC
// second, the client, its method and path (cut to 16 and 200 bytes, control
// bytes escaped), the status and the time taken; then `note`, when given,
// after a blank (cut to 300 bytes, escaped): why a request was refused.
[[nodiscard]] std::string RequestLogLine(std::string_view remote, std::string_view method,
                                         std::string_view path, int status, double milliseconds,
                                         std::string_view note = {});

}  // namespace quibo::robot
