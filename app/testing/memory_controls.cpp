/*
 * Keeps every control's text, visibility, busy count and the recorded message boxes, hotkeys,
 * skins and threads in one process-wide Controls, behind a single mutex. Writers go through
 * Change, which bumps a version and wakes waiters; readers go through Read, which does neither.
 * WaitUntil uses that version to re-test a condition only after some change. Growing texts record
 * a byte range inside their box's text that later appends, insertions and SetText must keep
 * current. ResetControls must release held threads before joining them, and it joins outside the
 * lock.
 */
#include "app/testing/memory_controls.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quibo {
namespace {

// Relies on kWindow being the last enumerator; with it as 3, for example, there are four slots.
constexpr std::size_t kControls = static_cast<std::size_t>(Control::kWindow) + 1;
// Bounds each WaitUntil call. A condition that never holds returns false after a minute rather
// than hanging the test.
constexpr auto kPatience = std::chrono::seconds(60);

std::size_t Slot(Control control) {
  return static_cast<std::size_t>(control);
}

// The stand-in's window: one instance per test process, as a real program
// has one window.
struct Controls {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t version = 0;
  std::array<Text, kControls> texts;
  std::array<bool, kControls> visible{};
  int busy = 0;
  std::vector<memory::MessageBoxShown> boxes;
  std::vector<memory::HotkeyRegistration> hotkeys;
  std::vector<int> skins;
  int hotkeyCounter = 0;
  int started = 0;
  bool threadsAvailable = true;
  bool holdThreads = false;
  std::vector<std::thread> threads;
  // Growing texts by their number: where each stands in its box's text.
  struct Growing {
    Control box;
    // Byte offsets into the box's text: start is where the text began and end is one past its last
    // byte. end minus start always equals given's size.
    std::size_t start, end;
    Text given;
  };
  // Numbered from 1 by lastGrowing. Entries leave on EndGrowingText, on SetText of their box and
  // on reset.
  std::map<GrowingText, Growing> growing;
  GrowingText lastGrowing = 0;
};

Controls& State() {
  static Controls controls;
  return controls;
}

void StartUpVisibility(Controls& c) {
  c.visible.fill(false);
  c.visible[Slot(Control::kTranscript)] = true;
  c.visible[Slot(Control::kInputBox)] = true;
  c.visible[Slot(Control::kSendButton)] = true;
  c.visible[Slot(Control::kWindow)] = true;
}

// Runs `change` under the lock and wakes every WaitUntil.
template <typename F>
auto Change(F change) {
  Controls& c = State();
  std::unique_lock guard(c.lock);
  // The notify happens before change runs, but waiters cannot re-check until the lock is released
  // after it. They therefore always see the new state.
  ++c.version;
  c.changed.notify_all();
  return change(c);
}

// Text of `growing`'s box changed at its end by `by` bytes: the growing
// texts after it move with what follows them.
void MoveTextsAfter(Controls& c, GrowingText growing, std::ptrdiff_t by) {
  // at() throws for an unknown number. Both callers look the number up first.
  const Controls::Growing& changed = c.growing.at(growing);
  for (auto& [number, other] : c.growing) {
    // Only texts of the same box that start at or after the changed text's old end shift. Earlier
    // texts keep their offsets.
    if (number == growing || other.box != changed.box || other.start < changed.end) continue;
    other.start += by;
    other.end += by;
  }
}

// Takes the lock without bumping the version, so reads never wake a WaitUntil.
template <typename F>
auto Read(F read) {
  Controls& c = State();
  std::lock_guard guard(c.lock);
  return read(c);
}

}  // namespace

Text GetText(Control box) {
  return Read([&](Controls& c) { return c.texts[Slot(box)]; });
}

Text TakeText(Control box) {
  return Change([&](Controls& c) { return std::exchange(c.texts[Slot(box)], Text()); });
}

void SetText(Control box, const Text& text) {
  Change([&](Controls& c) {
    c.texts[Slot(box)] = text;
    // A replaced text invalidates every recorded range in that box, so growing texts there are
    // dropped. A later GrowText for them does nothing.
    std::erase_if(c.growing, [box](const auto& entry) { return entry.second.box == box; });
  });
}

void SetVisible(Control control, bool visible) {
  Change([&](Controls& c) { c.visible[Slot(control)] = visible; });
}

void AppendText(Control box, const Text& text) {
  Change([&](Controls& c) { c.texts[Slot(box)] += text; });
}

GrowingText AppendGrowingText(Control box, const Text& text) {
  return Change([&](Controls& c) {
    Text& held = c.texts[Slot(box)];
    const std::size_t start = held.size();
    held += text;
    // start is the box's length before the append. Appending "Hi" to a 5-byte text records the
    // range 5 to 7.
    c.growing[++c.lastGrowing] = {box, start, held.size(), text};
    return c.lastGrowing;
  });
}

void GrowText(Control box, GrowingText growing, const Text& more) {
  Change([&](Controls& c) {
    const auto found = c.growing.find(growing);
    // An unknown number, or one that belongs to another box, is ignored silently.
    if (found == c.growing.end() || found->second.box != box) return;
    Controls::Growing& text = found->second;
    c.texts[Slot(box)].insert(text.end, more);
    // The later texts move before end grows, since MoveTextsAfter compares against the old end.
    // Growing 5 to 7 by "!" moves a text starting at 7 to 8, which it would miss once end was
    // already 8.
    MoveTextsAfter(c, growing, static_cast<std::ptrdiff_t>(more.size()));
    text.end += more.size();
    text.given += more;
  });
}

void EndGrowingText(Control box, GrowingText growing, const Text& whole) {
  Change([&](Controls& c) {
    Text& held = c.texts[Slot(box)];
    const auto found = c.growing.find(growing);
    // With no live growing text, the whole text is appended as a plain append would.
    if (found == c.growing.end() || found->second.box != box) {
      held += whole;
      return;
    }
    Controls::Growing& text = found->second;
    const std::ptrdiff_t by =
        static_cast<std::ptrdiff_t>(whole.size()) - static_cast<std::ptrdiff_t>(text.given.size());
    // With given "Hel" and whole "Hello", only "lo" is inserted at end and later texts move by 2.
    // Otherwise the range is replaced by whole, and by still equals the change in length.
    if (whole.starts_with(text.given)) {
      held.insert(text.end, whole.substr(text.given.size()));
    } else {
      held.replace(text.start, text.end - text.start, whole);
    }
    MoveTextsAfter(c, growing, by);
    c.growing.erase(found);
  });
}

int ChangeBusyCount(Control picture, int change) {
  return Change([&](Controls& c) {
    c.busy += change;
    // The busy picture is shown exactly while the count is above zero. Unbalanced decrements leave
    // it negative and hidden.
    c.visible[Slot(picture)] = c.busy > 0;
    return c.busy;
  });
}

WindowId WindowHandle(Control control) {
  // Each control gets a distinct handle, offset by its slot.
  return 0x100 + Slot(control);
}

void ShowMessageBox(const Text& text, const Text& caption) {
  Change([&](Controls& c) { c.boxes.push_back({text, caption}); });
}

// Takes the lock directly so that a refused start leaves the version unchanged and wakes nobody.
bool StartThread(std::function<void()> routine) {
  Controls& c = State();
  std::lock_guard guard(c.lock);
  if (!c.threadsAvailable) return false;
  // The hold setting is fixed when the thread starts. A thread started while holding is off never
  // waits, even if holding is turned on later.
  const bool hold = c.holdThreads;
  try {
    c.threads.emplace_back([routine = std::move(routine), hold] {
      if (hold) {
        Controls& s = State();
        std::unique_lock wait(s.lock);
        // Sleeps on the shared condition variable. It wakes when SetHoldThreads (through Change)
        // clears the flag and notifies.
        s.changed.wait(wait, [&] { return !s.holdThreads; });
      }
      routine();
    });
  } catch (const std::system_error&) {
    // std::thread throws system_error when the system cannot create a thread. That is reported
    // like an unavailable thread, and nothing is counted.
    return false;
  }
  ++c.started;
  ++c.version;
  c.changed.notify_all();
  return true;
}

int RegisterHotkeyNotify(WindowId window, WindowId target, int modifiers, int key) {
  return Change([&](Controls& c) {
    c.hotkeys.push_back({window, target, modifiers, key});
    ++c.hotkeyCounter;
    // Ids count up from 33001 after each reset, so the third registration gets 33003.
    return 33000 + c.hotkeyCounter;
  });
}

void EnableControlSkin(int scheme) {
  Change([&](Controls& c) { c.skins.push_back(scheme); });
}

namespace memory {

void ResetControls() {
  // Release comes before join: a thread still held would wait forever and the join would hang.
  ReleaseHeldThreads();
  JoinStartedThreads();
  Change([](Controls& c) {
    c.texts.fill(Text());
    StartUpVisibility(c);
    c.busy = 0;
    c.boxes.clear();
    c.hotkeys.clear();
    c.skins.clear();
    c.hotkeyCounter = 0;
    c.started = 0;
    c.threadsAvailable = true;
    c.holdThreads = false;
    c.growing.clear();
  });
}

void SetThreadsAvailable(bool available) {
  Change([&](Controls& c) { c.threadsAvailable = available; });
}

void SetHoldThreads(bool hold) {
  Change([&](Controls& c) { c.holdThreads = hold; });
}

void ReleaseHeldThreads() {
  SetHoldThreads(false);
}

void JoinStartedThreads() {
  // The threads are taken out under the lock and joined outside it, because held threads and
  // routines need the lock to finish.
  std::vector<std::thread> threads;
  Change([&](Controls& c) { threads.swap(c.threads); });
  for (std::thread& t : threads) t.join();
}

bool WaitUntil(const std::function<bool()>& condition) {
  Controls& c = State();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // The version is read before the condition is tested. A change made between the test and the
    // wait then shows as a new version instead of being missed.
    std::uint64_t seen = 0;
    {
      std::lock_guard guard(c.lock);
      seen = c.version;
    }
    if (condition()) return true;
    std::unique_lock wait(c.lock);
    if (!c.changed.wait_until(wait, deadline, [&] { return c.version != seen; })) {
      wait.unlock();
      // At the deadline the condition gets one last test, and its result is returned.
      return condition();
    }
  }
}

Text TextOf(Control box) {
  return GetText(box);
}
bool IsVisible(Control control) {
  return Read([&](Controls& c) { return c.visible[Slot(control)]; });
}
int BusyCount() {
  return Read([](Controls& c) { return c.busy; });
}
int ThreadsStarted() {
  return Read([](Controls& c) { return c.started; });
}
std::vector<MessageBoxShown> MessageBoxesShown() {
  return Read([](Controls& c) { return c.boxes; });
}
std::vector<HotkeyRegistration> HotkeyRegistrations() {
  return Read([](Controls& c) { return c.hotkeys; });
}
std::vector<int> SkinSchemes() {
  return Read([](Controls& c) { return c.skins; });
}

}  // namespace memory
}  // namespace quibo
