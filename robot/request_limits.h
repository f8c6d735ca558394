// What the robot refuses before it reads a request's body: a head that is too
// large, a body framed twice, the wrong path or method, a compressed or
// oversized body. Refusals are answers of their own (431, 400, 404, 405, 415,
// 413), so that a client learns why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "robot/http_answer.h"

namespace quibo::robot {

inline constexpr size_t kLargestBody = 64 * 1024;
// A request line and headers past either bound are refused with 431.
inline constexpr size_t kLargestHead = 16 * 1024;
inline constexpr size_t kMostHeaderLines = 100;

inline constexpr std::string_view kChatPath = "/ajax.php";

// A request's head as far as the limits look at it.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::string_view version;
  size_t headerLines = 0;
  size_t headerBytes = 0;                         // names and values, with ": " and CRLF each
  int lengthLines = 0;                            // Content-Length header lines
  bool transferCoded = false;                     // a Transfer-Encoding header line
  bool contentEncoded = false;                    // a Content-Encoding header line
  std::optional<std::string_view> contentLength;  // the (first) Content-Length value
};

// What the head alone decides: a refusal, or nothing when the body may come.
// POST is taken at kChatPath, and at `otherPath` when one is given.
[[nodiscard]] std::optional<HttpAnswer> JudgeHead(const RequestHead& head,
                                                  std::string_view otherPath = {});

// The whole 413 response, status line to body, for a body that outgrows
// kLargestBody on its way; the connection ends after it.
[[nodiscard]] std::string OversizedBodyResponse(std::string_view contentType);

}  // namespace quibo::robot
