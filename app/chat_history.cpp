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
#include "app/platform/translations.h"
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
  std::fputs(
      Filled(Tr("quibo", "quibo: history is off for this run: %1: %2\n"), {path, reason}).c_str(),
      stderr);
  std::fflush(stderr);
}

// The writer's news, one line each: a history that stops for good, one
// that waits for room on the disk and goes on when there is some again.
void SayWhatTheWriterReports(const std::string& path, const history::WriterReport& report) {
  using Kind = history::WriterReport::Kind;
  std::string line;
  switch (report.kind) {
    case Kind::kOff:
      SayHistoryIsOff(path, report.reason);
      return;
    case Kind::kPaused:
      line = Filled(
          Tr("quibo", "quibo: history is paused: %1: %2; entries wait until there is room\n"),
          {path, report.reason});
      break;
    case Kind::kDropped: {
      const history::WaitingLimits limits;
      line = Filled(Tr("quibo",
                       "quibo: history is paused: %1: more than %2 entries or %3 MiB wait; "
                       "the oldest are dropped\n"),
                    {path, std::to_string(limits.entries), std::to_string(limits.bytes >> 20)});
      break;
    }
    case Kind::kResumed:
      line =
          report.dropped > 0
              ? Filled(Tr("quibo",
                          "quibo: history is on again: %1: %2 waiting entries written, %3 "
                          "dropped\n"),
                       {path, std::to_string(report.entries), std::to_string(report.dropped)})
              : Filled(Tr("quibo", "quibo: history is on again: %1: %2 waiting entries written\n"),
                       {path, std::to_string(report.entries)});
      break;
    case Kind::kLost:
      line =
          Filled(Tr("quibo", "quibo: history is off: %1: %2; its last %3 entries are not stored\n"),
                 {path, report.reason, std::to_string(report.entries)});
      break;
  }
  std::fputs(line.c_str(), stderr);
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
    // A new conversation's line stands as the transcript shows it, unlabelled.
    if (entry.who == Speaker::kStartOver) {
      std::fprintf(out, "%s %s\n", LocalTime(entry.atMs).c_str(), text.c_str());
      continue;
    }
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
  std::fputs(
      Filled(Tr("quibo", "quibo: cannot read the history: %1: %2\n"), {path, found.error}).c_str(),
      err);
  return 1;
}

// The history for reading; null (and the exit code in `code`) when there
// is nothing to read or it cannot be read.
std::unique_ptr<Store> OpenForReading(const std::string& path, std::FILE* err, int& code) {
  if (access(path.c_str(), F_OK) != 0) {
    std::fputs(Filled(Tr("quibo", "quibo: no history yet (%1)\n"), {path}).c_str(), err);
    code = 0;
    return nullptr;
  }
  history::Opened opened = Store::Open(path, OpenMode::kReadOnly);
  if (!opened.store) {
    std::fputs(Filled(Tr("quibo", "quibo: cannot read the history: %1: %2\n"), {path, opened.error})
                   .c_str(),
               err);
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
      std::fputs(
          Filled(Tr("quibo", "quibo: the last transcript cannot be read whole: %1\n"), {error})
              .c_str(),
          stderr);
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
    std::fputs(Filled(Tr("quibo", "quibo: no history to delete (%1)\n"), {path}).c_str(), err);
    return 0;
  }
  if (ask) {
    std::fputs(Filled(Tr("quibo", "quibo: delete all chat history in %1? [y/N] "), {path}).c_str(),
               err);
    std::fflush(err);
    char answer[16] = "";
    if (std::fgets(answer, sizeof answer, in) == nullptr) answer[0] = '\0';
    const std::string word(answer, std::strcspn(answer, "\r\n"));
    if (word != "y" && word != "Y" && word != "yes" && word != "YES" && word != "Yes") {
      std::fputs(Tr("quibo", "quibo: history kept\n").c_str(), err);
      return 1;
    }
  }
  history::Opened opened = Store::Open(path, OpenMode::kWrite);
  std::string error = opened.store ? opened.store->Forget() : opened.error;
  if (!error.empty()) {
    std::fputs(
        Filled(Tr("quibo", "quibo: cannot delete the history: %1: %2\n"), {path, error}).c_str(),
        err);
    return 1;
  }
  std::fputs(Tr("quibo", "quibo: history deleted\n").c_str(), err);
  return 0;
}

}  // namespace quibo
