/*
 * Builds a streamed reply as ordered pieces: the HTTP head, then one server-sent event per word,
 * each paced by a hook run before its write, then the closing [DONE] event.
 */
#include "bench/paced_engine.h"

#include <thread>

namespace quibo::bench {

std::vector<std::string> NumberedWords(int count) {
  std::vector<std::string> words;
  for (int n = 1; n <= count; ++n) {
    std::string word = std::to_string(n);
    word.insert(word.begin(), 'w');
    word.push_back(' ');
    words.push_back(std::move(word));
  }
  return words;
}

test::ServerReply PacedAnswer(const std::vector<std::string>& words,
                              std::chrono::microseconds every, std::shared_ptr<PacedTimes> times) {
  test::ServerReply reply{.bytes =
                              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Connection: close\r\n\r\n"};
  for (std::size_t n = 0; n < words.size(); ++n) {
    // The words are plain ASCII: nothing in them needs escaping in JSON.
    std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    event.append(words[n]).append("\"}}]}\n\n");
    reply.pieces.push_back(
        {.pause = std::chrono::milliseconds(0), .bytes = std::move(event), .before = [=] {
           if (n == 0) {
             times->first = PacedTimes::Clock::now();
           } else {
             // Word n waits until first + every·n, with first stored by word 0's hook; with every
             // at 20 ms, the third word (n 2) is written at first + 40 ms.
             std::this_thread::sleep_until(times->first.load() + every * n);
           }
           if (n + 1 == words.size()) times->last = PacedTimes::Clock::now();
         }});
  }
  reply.pieces.push_back({.pause = std::chrono::milliseconds(0), .bytes = "data: [DONE]\n\n"});
  return reply;
}

}  // namespace quibo::bench
