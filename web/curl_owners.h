// Owners of libcurl's objects (easy handles, parsed urls, strings it made,
// header lists) and the few calls that set and read a handle, for the HTTP
// client. Only web/ sees libcurl.
#pragma once

#include <memory>
#include <utility>

#include "text/types.h"
#include "web/curl_library.h"

namespace quibo {

struct EasyDeleter {
  void (*cleanup)(CURL*);
  void operator()(CURL* handle) const { cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void (*cleanup)(CURLU*);
  void operator()(CURLU* url) const { cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

inline UrlHandle NewUrl(const CurlFunctions& curl) {
  return UrlHandle(curl.url(), UrlDeleter{curl.urlCleanup});
}

struct CurlFree {
  void (*free)(void*);
  void operator()(char* text) const { free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Owns a curl_slist.
class HeaderList {
 public:
  explicit HeaderList(const CurlFunctions& curl) : curl_(&curl) {}
  HeaderList(HeaderList&& other) noexcept
      : curl_(other.curl_), list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(curl_, other.curl_);
    std::swap(list_, other.list_);
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_->slistFreeAll(list_); }

  [[nodiscard]] bool Append(const Text& line) {
    curl_slist* grown = curl_->slistAppend(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  const CurlFunctions* curl_;
  curl_slist* list_ = nullptr;
};

// Sets options on one handle and keeps whether libcurl refused any of them:
// every option matters, so one refused makes the whole set-up a failure.
class HandleOptions {
 public:
  HandleOptions(const CurlFunctions& curl, CURL* handle) : curl_(curl), handle_(handle) {}
  template <typename Value>
  void Set(CURLoption option, Value value) {
    ok_ &= curl_.easySetopt(handle_, option, value) == CURLE_OK;
  }
  [[nodiscard]] bool AllTaken() const { return ok_; }

 private:
  const CurlFunctions& curl_;
  CURL* handle_;
  bool ok_ = true;
};

// Reads one item of what libcurl knows of the last transfer; false when it
// cannot, and then `value` is as it was.
template <typename Value>
[[nodiscard]] inline bool ReadInfo(const CurlFunctions& curl, CURL* handle, CURLINFO info,
                                   Value* value) {
  return curl.easyGetinfo(handle, info, value) == CURLE_OK;
}

}  // namespace quibo
