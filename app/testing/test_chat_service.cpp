#include "app/testing/test_chat_service.h"

#include <mutex>

#include "app/chat.h"
#include "base/mutex.h"

namespace quibo {
namespace {

struct TestHost {
  Mutex lock;
  Text host QUIBO_GUARDED_BY(lock) = "127.0.0.1:1";
};

TestHost& Host() {
  static TestHost host;
  return host;
}

}  // namespace

Text ChatServiceHost() {
  MutexLock guard(Host().lock);
  return Host().host;
}

void test::SetChatServiceHost(const Text& host) {
  MutexLock guard(Host().lock);
  Host().host = host;
}

}  // namespace quibo
