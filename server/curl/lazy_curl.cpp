// The libcurl functions this system calls, bound at their first use instead
// of at program start. A program (or library) links this in place of libcurl:
// libcurl and its many dependencies (TLS, Kerberos, LDAP, ...) are then mapped
// only once an HTTP exchange really happens, which an idle manager never does.
//
// Each function below has libcurl's own name and signature and forwards to
// libcurl's export of that name, found in "libcurl.so.4" loaded once (never
// unloaded). Compiled with hidden visibility, so these names never interpose
// libcurl's or another module's. When libcurl cannot be loaded every call fails
// the way libcurl reports a failure (a null handle or an error code), which
// the callers trace.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "rix/platform/dynlib.h"

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlEntries {
  bool loaded = false;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

template <typename Fn>
bool Bind(rix::platform::LibraryHandle library, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(rix::platform::FindLibrarySymbol(library, name));
  return *entry != nullptr;
}

CurlEntries Load() {
  CurlEntries e;
  rix::platform::LibraryHandle library = rix::platform::LoadDynamicLibrary(kCurlLibrary);
  if (library == nullptr) return e;
  e.loaded = Bind(library, "curl_global_init", &e.global_init) &&
             Bind(library, "curl_free", &e.free) && Bind(library, "curl_easy_init", &e.easy_init) &&
             Bind(library, "curl_easy_cleanup", &e.easy_cleanup) &&
             Bind(library, "curl_easy_perform", &e.easy_perform) &&
             Bind(library, "curl_easy_setopt", &e.easy_setopt) &&
             Bind(library, "curl_easy_getinfo", &e.easy_getinfo) &&
             Bind(library, "curl_slist_append", &e.slist_append) &&
             Bind(library, "curl_slist_free_all", &e.slist_free_all) &&
             Bind(library, "curl_multi_init", &e.multi_init) &&
             Bind(library, "curl_multi_cleanup", &e.multi_cleanup) &&
             Bind(library, "curl_multi_add_handle", &e.multi_add_handle) &&
             Bind(library, "curl_multi_remove_handle", &e.multi_remove_handle) &&
             Bind(library, "curl_multi_perform", &e.multi_perform) &&
             Bind(library, "curl_multi_poll", &e.multi_poll) &&
             Bind(library, "curl_multi_wakeup", &e.multi_wakeup) &&
             Bind(library, "curl_multi_info_read", &e.multi_info_read) &&
             Bind(library, "curl_url", &e.url) &&
             Bind(library, "curl_url_cleanup", &e.url_cleanup) &&
             Bind(library, "curl_url_get", &e.url_get) && Bind(library, "curl_url_set", &e.url_set);
  if (!e.loaded) e = CurlEntries{};  // the library stays loaded; nothing of it is used
  return e;
}

const CurlEntries& Curl() {
  static const CurlEntries entries = Load();  // thread-safe, once
  return entries;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().loaded ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (Curl().loaded) Curl().free(p);
}

CURL* curl_easy_init(void) { return Curl().loaded ? Curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (Curl().loaded) Curl().easy_cleanup(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  return Curl().loaded ? Curl().easy_perform(curl) : CURLE_FAILED_INIT;
}

// libcurl's own prototypes put an enumeration before the "...": clang warns
// that va_start after an enumeration parameter may be undefined, but these
// enumerations are int-sized and never promoted (libcurl reads its own
// arguments the same way).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// One argument after the option; its type follows from the option's range,
// as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every information item is answered through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return Curl().easy_getinfo(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl().loaded ? Curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().loaded) Curl().slist_free_all(list);
}

CURLM* curl_multi_init(void) { return Curl().loaded ? Curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().loaded ? Curl().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return Curl().loaded ? Curl().multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return Curl().loaded ? Curl().multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().loaded ? Curl().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned count, int timeoutMs,
                          int* ready) {
  return Curl().loaded ? Curl().multi_poll(multi, extra, count, timeoutMs, ready)
                       : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Curl().loaded ? Curl().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return Curl().loaded ? Curl().multi_info_read(multi, left) : nullptr;
}

CURLU* curl_url(void) { return Curl().loaded ? Curl().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (Curl().loaded) Curl().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return Curl().loaded ? Curl().url_get(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return Curl().loaded ? Curl().url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
