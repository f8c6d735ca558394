/*
 * Drives LoopbackServer over real loopback sockets and checks both directions byte for byte:
 * requests are recorded whole and answered in the given turn, OkReply builds a complete response,
 * and a streamed reply is sent piece by piece until a client hang-up is noted.
 */
#include "tests/support/loopback_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/loopback_client.h"

namespace quibo::test {
namespace {

using namespace std::string_literals;

TEST(LoopbackServerTest, RecordsEachRequestWholeAndAnswersInTurn) {
  LoopbackServer server(ReplyInTurn({{.bytes = "first"}, {.bytes = "second"}}));
  // The `s` suffix keeps the NUL inside the body; content-length 5 matches the five bytes "\0",
  // "\r", "\n", "z", "z".
  const std::string post = "POST /a HTTP/1.1\r\ncontent-length: 5\r\nX: y\r\n\r\n\0\r\nzz"s;
  const std::string get = "GET /b HTTP/1.1\r\n\r\n";
  EXPECT_EQ(RawExchange(server.Port(), post), "first");
  EXPECT_EQ(RawExchange(server.Port(), get), "second");
  // The third request gets "second" too, because ReplyInTurn reuses its last reply once the list
  // runs out.
  EXPECT_EQ(RawExchange(server.Port(), get), "second") << "the last reply repeats";
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[0], post);
  // The length is given explicitly because a plain literal would stop at the NUL.
  EXPECT_EQ(RequestBody(server.Requests()[0]), std::string("\0\r\nzz", 5));
  // The head keeps each line's CRLF but drops the empty line that ends the headers.
  EXPECT_EQ(RequestHead(server.Requests()[0]), "POST /a HTTP/1.1\r\ncontent-length: 5\r\nX: y\r\n");
  EXPECT_EQ(RequestHeaderLines(server.Requests()[0]),
            (std::vector<std::string>{"content-length: 5", "X: y"}));
  EXPECT_EQ(server.Requests()[1], get);
}

TEST(LoopbackServerTest, OkReplyIsACompleteResponse) {
  LoopbackServer server(ReplyInTurn({OkReply("hi", "Set-Cookie: a=1\r\n")}));
  EXPECT_EQ(RawExchange(server.Port(), "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: a=1\r\n\r\nhi");
  EXPECT_EQ(server.Url("/x"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
}

TEST(LoopbackServerTest, SendsPiecesInTurnAndNotesAClientThatHangsUp) {
  using namespace std::chrono_literals;
  // kStall keeps the connection open after the pieces, so only the client can end it.
  ServerReply streamed{.bytes = "head;", .after = ServerReply::After::kStall};
  streamed.pieces = {{.pause = 0ms, .bytes = "one;"}, {.pause = 50ms, .bytes = "two;"}};
  LoopbackServer server(ReplyInTurn({streamed}));
  // The client reads until the stall, then hangs up: the server notes it.
  const int socket = ConnectLoopback(server.Port());
  ASSERT_GE(socket, 0);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(socket, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string received;
  char buffer[64];
  // Reads until all 13 bytes (5 + 4 + 4) have come; the second piece arrives 50 ms later, so one
  // recv is not enough.
  while (received.size() < std::string("head;one;two;").size()) {
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    received.append(buffer, size_t(n));
  }
  EXPECT_EQ(received, "head;one;two;");
  EXPECT_TRUE(server.HangUps().empty());
  // Taken before close, so any hang-up the server records must fall at or after this time.
  const auto closed = std::chrono::steady_clock::now();
  close(socket);
  // The server notes the hang-up on its own thread, so this polls for up to 30 s.
  while (server.HangUps().empty() && std::chrono::steady_clock::now() - closed < 30s) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.HangUps().size(), 1u);
  EXPECT_GE(server.HangUps()[0], closed);
}

}  // namespace
}  // namespace quibo::test
