#include "web/cookie_store.h"

#include <map>
#include <set>

#include "base/mutex.h"
#include "web/testing.h"

namespace quibo {
namespace {

struct CookieStore {
  Mutex mutex;
  std::map<Text, Text> linesByKey QUIBO_GUARDED_BY(mutex);  // domain, path and name -> line
  std::uint64_t clearings QUIBO_GUARDED_BY(mutex) = 0;
};

CookieStore& TheCookieStore() {
  static CookieStore store;
  return store;
}

// Domain, path and name: the fields 1, 3 and 6 of a cookie line.
Text CookieKey(const Text& line) {
  Text key;
  size_t start = 0;
  for (int field = 0; field < 6; ++field) {
    size_t end = line.find('\t', start);
    if (end == Text::npos) end = line.size();
    if (field == 0 || field == 2 || field == 5) key.append(line, start, end - start).append("\t");
    if (end == line.size()) break;
    start = end + 1;
  }
  return key;
}

}  // namespace

CookieSeed SeedFromCookieStore() {
  CookieStore& store = TheCookieStore();
  MutexLock lock(store.mutex);
  CookieSeed seed;
  seed.clearings = store.clearings;
  for (const auto& [key, line] : store.linesByKey) seed.lines.push_back(line);
  return seed;
}

void MergeIntoCookieStore(const CookieSeed& seeded, const TextList& learned) {
  std::set<Text> learnedKeys;
  for (const Text& line : learned) learnedKeys.insert(CookieKey(line));
  const std::set<Text> seededLines(seeded.lines.begin(), seeded.lines.end());
  CookieStore& store = TheCookieStore();
  MutexLock lock(store.mutex);
  // What a session the user has since left set (its answer still arriving)
  // must not follow them into the new one.
  if (seeded.clearings != store.clearings) return;
  for (const Text& line : seeded.lines) {
    const Text key = CookieKey(line);
    auto stored = store.linesByKey.find(key);
    // Only a cookie still as this request saw it is removed: another request
    // may have set it anew meanwhile.
    if (!learnedKeys.contains(key) && stored != store.linesByKey.end() && stored->second == line) {
      store.linesByKey.erase(stored);
    }
  }
  for (const Text& line : learned) {
    if (!seededLines.contains(line)) store.linesByKey[CookieKey(line)] = line;
  }
}

void ClearCookieStore() {
  CookieStore& store = TheCookieStore();
  MutexLock lock(store.mutex);
  store.linesByKey.clear();
  ++store.clearings;
}

void ClearCookieStoreForTesting() {
  ClearCookieStore();
}

}  // namespace quibo
