// A chat client as the robot's tests meet it: it keeps the session cookie
// the robot sets and sends it back, as quibo's web layer does, to whichever
// robot it is pointed at; and the conversation every store must keep.
#pragma once

#include <string>
#include <vector>

namespace quibo::robot::test {

struct ChatClient {
  explicit ChatClient(int port) : port(port) {}

  int port;               // the robot (or the front) spoken to
  std::string cookie;     // "quibo_session=<id>" as last set; empty at first
  std::string setCookie;  // the last Set-Cookie header, whole
  int status = 0;         // of the last answer; 0 when none came

  // The decoded reply to `message`, or "(no answer)" when no 200 came.
  std::string Say(const std::string& message);
  // The session id in the cookie ("" before the first answer).
  [[nodiscard]] std::string SessionId() const;
};

// One step of a conversation among clients: who says what, and what the
// reply must hold.
struct ConversationStep {
  int who;  // an index into the clients
  const char* message;
  const char* mustContain;
};

// Three clients: 0 gives a Chinese name, 1 an English one, 2 never does.
// The names, languages and last topics must be remembered per client.
[[nodiscard]] const std::vector<ConversationStep>& ConversationSteps();

}  // namespace quibo::robot::test
