/*
 * Decides from a request's parsed head alone whether to refuse it before its body is read. The
 * checks run in a fixed order: head size, double framing, path, method, content encoding, then
 * declared length, and the first that fails gives the answer. So a request with both the wrong
 * path and an oversized head gets 431, not 404. OversizedBodyResponse writes the 413 for a body
 * that only turns out too large while being read, with the same reason text that JudgeHead's 413
 * carries.
 */
#include "robot/request_limits.h"

#include <charconv>
#include <cstdint>

namespace quibo::robot {
namespace {

constexpr std::string_view kOversizedBody = "the request body is larger than 64 KiB";

}  // namespace

std::optional<HttpAnswer> JudgeHead(const RequestHead& head, std::string_view otherPath) {
  // The 4 is the request line's two blanks and its CRLF; for example, "POST /ajax.php HTTP/1.1"
  // counts 4 + 9 + 8 + 4 = 25 bytes.
  const size_t headBytes =
      head.method.size() + head.path.size() + head.version.size() + 4 + head.headerBytes;
  if (head.headerLines > kMostHeaderLines || headBytes > kLargestHead) {
    return HttpAnswer{431, "the request head is over 16 KiB or 100 header lines"};
  }
  // Two framings of one body let a request hide another behind it.
  if (head.lengthLines > 1 || (head.lengthLines == 1 && head.transferCoded)) {
    return HttpAnswer{400, "the request's body length is given more than once"};
  }
  // With no otherPath, only kChatPath passes.
  if (head.path != kChatPath && (otherPath.empty() || head.path != otherPath)) {
    return HttpAnswer{404, "not found: the chat robot answers POST /ajax.php"};
  }
  if (head.method != "POST")
    return HttpAnswer{405, "only POST is allowed here", {{"Allow", "POST"}}};
  // quibo never compresses; inflating a small body can make a huge one.
  if (head.contentEncoded) return HttpAnswer{415, "encoded (compressed) bodies are not accepted"};
  if (const auto digits = head.contentLength) {
    std::uint64_t bytes = 0;
    const auto [end, error] =
        std::from_chars(digits->data(), digits->data() + digits->size(), bytes);
    // A length too large for 64 bits is refused as oversized, just like one above kLargestBody.
    if (error == std::errc::result_out_of_range || (error == std::errc() && bytes > kLargestBody)) {
      return HttpAnswer{413, std::string(kOversizedBody)};
    }
  }
  return std::nullopt;
}

std::string OversizedBodyResponse(std::string_view contentType) {
  // The Content-Length is taken from kOversizedBody itself, so it matches the body that follows.
  return "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: " +
         std::string(contentType) + "\r\nContent-Length: " + std::to_string(kOversizedBody.size()) +
         "\r\n\r\n" + std::string(kOversizedBody);
}

}  // namespace quibo::robot
