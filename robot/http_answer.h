// What the robot sends back for one request: a status, a body and the header
// lines beside Content-Type.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quibo::robot {

struct HttpAnswer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpAnswer(int status = 200, std::string body = {}, Headers headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status;
  std::string body;
  Headers headers;  // beside Content-Type, e.g. {"Set-Cookie", "..."}
};

}  // namespace quibo::robot
