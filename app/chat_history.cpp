#include "app/chat_history.h"

#include <unistd.h>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/history/history_writer.h"
#include "text/control_escapes.h"

namespace quibo {
namespace {

using history::Entry;
using history::OpenMode;
using history::Store;

// Set before the window exists and read afterwards; the writer is used from
// the exchanges' threads, which it serialises itself.
std::unique_ptr<history::Writer> g_writer;
std::future<Text> g_restored;  // the transcript to restore, read while Qt starts

void SayHistoryIsOff(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "quibo: history is off for this run: %s: %s\n", path.c_str(),
               reason.c_str());
  std::fflush(stderr);
}

// The writer's news, one line each: a history that stops for good, one
// that waits for room on the disk and goes on when there is some again.
void SayWhatTheWriterReports(const std::string& path, const history::WriterReport& report) {
  using Kind = history::WriterReport::Kind;
  const char* file = path.c_str();
  switch (report.kind) {
    case Kind::kOff:
      SayHistoryIsOff(path, report.reason);
      return;
    case Kind::kPaused:
      std::fprintf(stderr, "quibo: history is paused: %s: %s; entries wait until there is room\n",
                   file, report.reason.c_str());
      break;
    case Kind::kDropped: {
      const history::WaitingLimits limits;
      std::fprintf(stderr,
                   "quibo: history is paused: %s: more than %zu entries or %zu MiB wait; "
                   "the oldest are dropped\n",
                   file, limits.entries, limits.bytes >> 20);
      break;
    }
    case Kind::kResumed:
      std::fprintf(stderr, "quibo: history is on again: %s: %zu waiting entries written", file,
                   report.entries);
      if (report.dropped > 0) std::fprintf(stderr, ", %zu dropped", report.dropped);
      std::fputc('\n', stderr);
      break;
    case Kind::kLost:
      std::fprintf(stderr, "quibo: history is off: %s: %s; its last %zu entries are not stored\n",
                   file, report.reason.c_str(), report.entries);
      break;
  }
  std::fflush(stderr);
}

void StoreEntry(Speaker who, const Text& text, std::int64_t exchange, const Text& serviceUrl) {
  if (!g_writer) return;
  g_writer->Add({.who = who,
                 .atMs = history::NowMs(),
                 .text = text,
                 .serviceUrl = serviceUrl,
                 .exchange = exchange,
                 .utf8 = {}});
}

std::string LocalTime(std::int64_t atMs) {
  const std::time_t seconds = static_cast<std::time_t>(atMs / 1000);
  std::tm local{};
  char buffer[32] = "";
  if (localtime_r(&seconds, &local) != nullptr) {
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  }
  return buffer;
}

// Stored text goes to a terminal (or a file a terminal shows later) with
// its line breaks indented under the entry and every other control written
// visibly: whatever a service answered cannot steer the user's terminal.
void PrintEntries(const std::vector<Entry>& entries, std::FILE* out) {
  for (const Entry& entry : entries) {
    std::string text;
    for (std::size_t i = 0; i < entry.utf8.size(); ++i) {
      if (entry.utf8.compare(i, 2, "\r\n") == 0) {
        text += "\n    ";
        ++i;
      } else {
        text += entry.utf8[i];
      }
    }
    text = EscapeForTerminal(text);
    const char* label = entry.who == Speaker::kUser ? "\xE5\xB1\x8C\xE4\xB8\x9D"  // 屌丝
                                                    : "Quibo";
    std::fprintf(out, "%s %s\xEF\xBC\x9A%s\n", LocalTime(entry.atMs).c_str(), label, text.c_str());
  }
  std::fflush(out);
}

// Prints what was found; a read that broke off is said after what it read,
// and fails the command.
int PrintFound(const std::string& path, const Store::Found& found, std::FILE* out, std::FILE* err) {
  PrintEntries(found.entries, out);
  if (found.error.empty()) return 0;
  std::fprintf(err, "quibo: cannot read the history: %s: %s\n", path.c_str(), found.error.c_str());
  return 1;
}

// The history for reading; null (and the exit code in `code`) when there
// is nothing to read or it cannot be read.
std::unique_ptr<Store> OpenForReading(const std::string& path, std::FILE* err, int& code) {
  if (access(path.c_str(), F_OK) != 0) {
    std::fprintf(err, "quibo: no history yet (%s)\n", path.c_str());
    code = 0;
    return nullptr;
  }
  history::Opened opened = Store::Open(path, OpenMode::kReadOnly);
  if (!opened.store) {
    std::fprintf(err, "quibo: cannot read the history: %s: %s\n", path.c_str(),
                 opened.error.c_str());
    code = 1;
  }
  return std::move(opened.store);
}

}  // namespace

// The last run's transcript as its bytes, read on a thread of its own so
// that it overlaps the start of the application.
std::future<Text> ReadLastTranscript(const std::string& path) {
  return std::async(std::launch::async, [path] {
    Text restored;
    if (access(path.c_str(), F_OK) != 0) return restored;
    history::Opened reader = Store::Open(path, OpenMode::kReadOnly);
    if (!reader.store) return restored;
    const std::string error =
        reader.store->ForEachOfLastSession([&restored](Speaker who, const Text& text) {
          const Text entry = TranscriptEntry(who, text);
          // The window showed an entry up to its first zero byte, where its text
          // ends; one append of them all would end the whole transcript there.
          restored.append(entry, 0, entry.find('\0'));
        });
    // What could be read is shown; the window works as ever without the rest.
    if (!error.empty()) {
      std::fprintf(stderr, "quibo: the last transcript cannot be read whole: %s\n", error.c_str());
    }
    return restored;
  });
}

void StartChatHistory(const HistoryChoice& choice) {
  WatchTranscript(nullptr);
  g_writer.reset();
  g_restored = {};
  if (!choice.store) {
    if (choice.restore) g_restored = ReadLastTranscript(choice.path);
    return;
  }
  history::Opened opened = Store::Open(choice.path, OpenMode::kWrite);
  if (!opened.store) {
    SayHistoryIsOff(choice.path, opened.error);
    return;
  }
  // Read before anything of this run can be stored: the window that would
  // store it is not shown until RestoreTranscript has the result.
  if (choice.restore) g_restored = ReadLastTranscript(choice.path);
  const std::string path = choice.path;
  g_writer = std::make_unique<history::Writer>(
      std::move(opened.store),
      [path](const history::WriterReport& report) { SayWhatTheWriterReports(path, report); });
  WatchTranscript(&StoreEntry);
}

void RestoreTranscript() {
  if (!g_restored.valid()) return;
  // One append for the lot: each append lays out and scrolls the box, which
  // for thousands of entries would hold up the window's first paint.
  const Text restored = g_restored.get();
  if (!restored.empty()) AppendText(Control::kTranscript, restored);
}

bool FinishChatHistory(std::chrono::milliseconds bound) {
  return !g_writer || g_writer->Close(bound);
}

int PrintLastExchanges(const std::string& path, int count, std::FILE* out, std::FILE* err) {
  int code = 0;
  const std::unique_ptr<Store> store = OpenForReading(path, err, code);
  return store ? PrintFound(path, store->LastExchanges(count), out, err) : code;
}

int PrintSearch(const std::string& path, const std::string& words, int limit, std::FILE* out,
                std::FILE* err) {
  int code = 0;
  const std::unique_ptr<Store> store = OpenForReading(path, err, code);
  return store ? PrintFound(path, store->Search(words, limit), out, err) : code;
}

int ForgetHistory(const std::string& path, bool ask, std::FILE* in, std::FILE* err) {
  if (access(path.c_str(), F_OK) != 0) {
    std::fprintf(err, "quibo: no history to delete (%s)\n", path.c_str());
    return 0;
  }
  if (ask) {
    std::fprintf(err, "quibo: delete all chat history in %s? [y/N] ", path.c_str());
    std::fflush(err);
    char answer[16] = "";
    if (std::fgets(answer, sizeof answer, in) == nullptr) answer[0] = '\0';
    const std::string word(answer, std::strcspn(answer, "\r\n"));
    if (word != "y" && word != "Y" && word != "yes" && word != "YES" && word != "Yes") {
      std::fprintf(err, "quibo: history kept\n");
      return 1;
    }
  }
  history::Opened opened = Store::Open(path, OpenMode::kWrite);
  std::string error = opened.store ? opened.store->Forget() : opened.error;
  if (!error.empty()) {
    std::fprintf(err, "quibo: cannot delete the history: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::fprintf(err, "quibo: history deleted\n");
  return 0;
}

}  // namespace quibo
