// The quibo program as the restore benchmark runs it: the real start-up with
// the history on, the last run's transcript restored when
// QUIBO_BENCH_RESTORE names a history file, ended at the window's first paint.
#include <cstdlib>

#include "app/chat.h"
#include "app/chat_history.h"
#include "app/platform/chat_window.h"
#include "app/platform/start_up.h"
#include "bench/startup_paint.h"

namespace {

void OnCreated() {
  quibo::OnWindowCreated();
  quibo::RestoreTranscript();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("QUIBO_BENCH_RESTORE"); path != nullptr && *path != '\0') {
    quibo::StartChatHistory({.path = path, .store = true, .restore = true});
  }
  quibo::RunChatProgram(argc, argv,
                        {.created = &OnCreated, .sendRequested = &quibo::OnSendRequested}, [] {
                          if (quibo::ChatWindow* window = quibo::CurrentChatWindow()) {
                            quibo::bench::EndAtFirstPaint(*window);
                          }
                        });
}
