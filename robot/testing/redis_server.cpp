/*
 * Runs a private redis-server on a unix socket inside its own test folder and talks to it through
 * hiredis. The constructor starts it, and Start waits for the ready line in its output. Stop and
 * the destructor end it with SIGTERM, which is configured to save the data into the folder so a
 * later Start reloads it. Command opens a fresh connection for each call and authenticates first
 * when a password is set.
 */
#include "robot/testing/redis_server.h"

#include <hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quibo::robot::test {
namespace {

constexpr auto kPatience = std::chrono::seconds(60);

std::string ReplyText(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply.str, reply.len);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(reply.str, reply.len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply.integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    // Arrays become their elements' texts, one per line, recursing into nested arrays. An empty
    // array gives an empty string.
    default: {
      std::string lines;
      for (size_t i = 0; i < reply.elements; ++i) {
        if (i > 0) lines.push_back('\n');
        lines.append(ReplyText(*reply.element[i]));
      }
      return lines;
    }
  }
}

// The reply to `words` on `context`, as ReplyText gives it.
std::string Exchange(redisContext& context, const std::vector<std::string>& words) {
  // Lengths travel with the pointers, so words holding spaces or zero bytes are passed as single
  // arguments.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(&context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  if (reply == nullptr) return "(no connection)";
  std::string text = ReplyText(*reply);
  freeReplyObject(reply);
  return text;
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  Start();
}

RedisServer::~RedisServer() {
  if (process_) process_->Stop(std::chrono::seconds(10));
}

bool RedisServer::Start() {
  if (!folder_.Made()) return false;
  // Port 0 turns TCP off, so only the socket in the folder is reachable. --save "" disables
  // periodic snapshots, which leaves the SIGTERM save as the one that writes dump.rdb.
  std::vector<std::string> argv = {
      "/usr/bin/redis-server", "--port", "0", "--unixsocket", SocketPath(), "--unixsocketperm",
      "700", "--dir", folder_.Path(), "--dbfilename", "dump.rdb", "--save", "",
      // A SIGTERM saves the data even so, for a restart to find.
      "--shutdown-on-sigterm", "save", "--appendonly", "no", "--logfile", ""};
  // The options' arguments come last, so they add to the settings above, as --requirepass does.
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  process_ = std::make_unique<quibo::test::ChildProcess>(
      argv, quibo::test::ChildOptions{.outputFile = {}, .stopSignal = SIGTERM});
  // "Ready to accept connections", or "The server is now ready to accept
  // connections at PATH", as versions say it.
  running_ = process_
                 ->WaitForLine(
                     [](const std::string& line) {
                       // The match leaves out the first letter, so both "Ready" and "ready" count.
                       return line.find("eady to accept connections") != std::string::npos;
                     },
                     kPatience)
                 .has_value();
  return running_;
}

void RedisServer::Stop() {
  if (process_) process_->Stop(kPatience);
  running_ = false;
}

std::string RedisServer::Output() const {
  return process_ ? process_->Transcript() : "(never started)";
}

std::string RedisServer::Command(const std::vector<std::string>& words) const {
  redisContext* context = redisConnectUnix(SocketPath().c_str());
  if (context == nullptr || context->err != 0) {
    if (context != nullptr) redisFree(context);
    return "(no connection)";
  }
  std::string text;
  if (!options_.password.empty()) text = Exchange(*context, {"AUTH", options_.password});
  // A failed AUTH or lost connection is returned as it is, and the command itself is not sent.
  if (!text.starts_with("(error)") && !text.starts_with("(no")) text = Exchange(*context, words);
  redisFree(context);
  return text;
}

SilentSocket::SilentSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path too long for sun_path, counting its terminating zero, leaves no socket and Listening
  // false.
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 128) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

SilentSocket::~SilentSocket() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace quibo::robot::test
