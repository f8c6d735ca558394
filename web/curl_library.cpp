#include "web/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "web/testing.h"

namespace quibo {
namespace {

// Sets `function` to the library's `name`; false when it has none.
template <typename Function>
bool Resolve(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

// The name of the first function that `library` lacks; nullptr when it has
// them all.
const char* ResolveAll(void* library, CurlFunctions& f) {
  const char* missing = nullptr;
  const auto resolve = [&](const char* name, auto*& function) {
    if (missing == nullptr && !Resolve(library, name, function)) missing = name;
  };
  resolve("curl_easy_init", f.easyInit);
  resolve("curl_easy_cleanup", f.easyCleanup);
  resolve("curl_easy_setopt", f.easySetopt);
  resolve("curl_easy_getinfo", f.easyGetinfo);
  resolve("curl_easy_perform", f.easyPerform);
  resolve("curl_easy_strerror", f.easyStrerror);
  resolve("curl_slist_append", f.slistAppend);
  resolve("curl_slist_free_all", f.slistFreeAll);
  resolve("curl_url", f.url);
  resolve("curl_url_cleanup", f.urlCleanup);
  resolve("curl_url_set", f.urlSet);
  resolve("curl_url_get", f.urlGet);
  resolve("curl_free", f.free);
  return missing;
}

CurlLibrary Unusable(const char* soname, const Text& why) {
  CurlLibrary library;
  library.failure = std::string("libcurl cannot be used: ").append(soname).append(why);
  return library;
}

// Libraries a test asked for instead of the process's own; kept for the rest
// of the run, as requests may still hold them.
struct TestLibraries {
  Mutex mutex;
  std::vector<std::unique_ptr<CurlLibrary>> kept QUIBO_GUARDED_BY(mutex);
  std::atomic<const CurlLibrary*> current{nullptr};
};

TestLibraries& TheTestLibraries() {
  static TestLibraries libraries;
  return libraries;
}

}  // namespace

CurlLibrary LoadCurlLibrary(const char* soname) {
  // Every symbol is bound now, on the thread that loads, so that no request
  // pays for lazy binding later.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return Unusable(soname,
                    std::string(" cannot be opened (").append(error ? error : "").append(")"));
  }
  CurlLibrary library;
  if (const char* missing = ResolveAll(handle, library.functions)) {
    dlclose(handle);
    return Unusable(soname, std::string(" has no ").append(missing));
  }
  using GlobalInit = CURLcode(long);
  GlobalInit* globalInit = nullptr;
  if (!Resolve(handle, "curl_global_init", globalInit) ||
      globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    // Possibly half initialised: the library stays open.
    return Unusable(soname, " did not initialise");
  }
  library.loaded = true;
  return library;
}

const CurlLibrary& ProcessCurlLibrary() {
  if (const CurlLibrary* chosen = TheTestLibraries().current.load()) return *chosen;
  static const CurlLibrary library = LoadCurlLibrary(kCurlSoname);
  return library;
}

void UseCurlLibraryForTesting(const char* soname) {
  TestLibraries& libraries = TheTestLibraries();
  MutexLock lock(libraries.mutex);
  if (soname == nullptr) {
    libraries.current = nullptr;
    return;
  }
  libraries.kept.push_back(std::make_unique<CurlLibrary>(LoadCurlLibrary(soname)));
  libraries.current = libraries.kept.back().get();
}

}  // namespace quibo
