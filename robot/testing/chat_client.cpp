/*
 * Drives the robot over HTTP the way its web page does. Each Say opens a fresh connection and
 * posts the message, form-encoded, to /ajax.php with the cookie held so far. It then records the
 * status, the Set-Cookie header and the cookie on the object, so later calls and SessionId see the
 * session the robot handed out. ConversationSteps is the shared script of who says what and what
 * each reply must contain.
 */
#include "robot/testing/chat_client.h"

#include <httplib.h>

#include "text/percent.h"

namespace quibo::robot::test {

std::string ChatClient::Say(const std::string& message) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(false);
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers;
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  const auto res = client.Post("/ajax.php", headers, "para=" + PercentEncode(message),
                               "application/x-www-form-urlencoded");
  // Status 0 marks a request that got no response at all, such as a refused connection or a read
  // that timed out.
  status = res ? res->status : 0;
  if (!res || res->status != 200) return "(no answer)";
  setCookie = res->get_header_value("Set-Cookie");
  // Only the name=value part before the first ';' is kept, so attributes like Path are not sent
  // back. A reply without Set-Cookie leaves the earlier cookie in place.
  if (!setCookie.empty()) cookie = setCookie.substr(0, setCookie.find(';'));
  return PercentDecode(res->body);
}

std::string ChatClient::SessionId() const {
  const size_t equals = cookie.find('=');
  return equals == std::string::npos ? "" : cookie.substr(equals + 1);
}

const std::vector<ConversationStep>& ConversationSteps() {
  static const std::vector<ConversationStep> steps = {
      {0, "我叫小明", "小明"},
      {1, "Hi! My name is Ann.", "Ann"},
      {0, "我叫什么？", "小明"},
      {1, "what's my name?", "Ann"},
      {2, "what's my name?", "haven't told me"},  // another cookie, another conversation
      {2, "我叫什么？", "还没告诉我"},
      {1, "1/0", "divide by zero"},  // no letters: the conversation's language
      {0, "1/0", "除数不能是零"},
      {1, "2+2", "4"},
      {0, "今天天气怎么样", ""},
      {0, "为什么？", "看不到天空"},  // the follow-up refers to the weather
      {1, "what's the weather like?", ""},
      {1, "why?", "can't see the sky"},
      {1, "why?", ""},
      {1, "why?", "?"},  // the topic was followed up once; now an open question
  };
  return steps;
}

}  // namespace quibo::robot::test
