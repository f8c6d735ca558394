// Where an answer goes, part by part, while it is being made (an engine's
// words as it writes them), so that its client sees each part at once.
#pragma once

#include <string_view>

#include "robot/http_answer.h"

namespace quibo::robot {

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;

  // Starts the answer, status 200 with `headers` (the session cookie); once,
  // before the first Write.
  virtual void Start(const HttpAnswer::Headers& headers) = 0;
  // The answer's next bytes, as the whole answer's body holds them.
  virtual void Write(std::string_view bytes) = 0;
  // False once the client has gone away: the answer is wanted no more.
  [[nodiscard]] virtual bool Wanted() = 0;
};

}  // namespace quibo::robot
