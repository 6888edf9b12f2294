// libcurl, loaded on its first use. The program reaches the network only for favicons, the update feed and
// Dropbox, none of them needed for the first window; linked directly, libcurl and the TLS, Kerberos, LDAP and
// SSH libraries below it would be loaded and relocated at every start. These are the libcurl functions the
// program calls: each resolves its namesake in libcurl the first time it runs (libcurl is opened, and its
// global state set up, once, on the first call of any of them). Without libcurl they fail as libcurl reports
// a failed set-up, and the program runs without the network.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
std::atomic<long> gGlobalFlags{CURL_GLOBAL_DEFAULT};

void* library() {
  static void* const handle = [] {
    void* opened = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!opened) {
      std::fprintf(stderr, "%s could not be loaded: %s\n", kLibrary, ::dlerror());
      return opened;
    }
    using GlobalInit = CURLcode (*)(long);
    if (auto init = reinterpret_cast<GlobalInit>(::dlsym(opened, "curl_global_init"))) init(gGlobalFlags.load());
    return opened;
  }();
  return handle;
}

template <typename Function>
Function resolve(const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

// The function's address in libcurl, looked up once.
#define ORV_CURL_REAL(name) static const auto real = resolve<decltype(&::name)>(#name)

}  // namespace

extern "C" {

// Remembered: libcurl's own set-up runs when it is loaded, before any other call reaches it. OpenSSL's
// configuration is loaded here, on the caller's thread, as libcurl's set-up would have done: loaded later by
// libcurl on a worker thread, it would leave that thread's error state behind for good.
CURLcode curl_global_init(long flags) {
  gGlobalFlags.store(flags);
  if ((flags & CURL_GLOBAL_SSL) != 0) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return CURLE_OK;
}

CURL* curl_easy_init(void) {
  ORV_CURL_REAL(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  ORV_CURL_REAL(curl_easy_cleanup);
  if (real) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  ORV_CURL_REAL(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

// libcurl's own signatures end their named parameters with an enum, which clang flags for va_start; on the
// platforms this builds for an enum argument travels as the int it promotes to, as libcurl itself reads it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The value's type follows from the option's number, as libcurl reads it: a long, an object or function
// pointer, or a curl_off_t.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  ORV_CURL_REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(curl, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(arguments, curl_off_t));
  } else {
    code = real(curl, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

// Every information the program asks for is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  ORV_CURL_REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* out = va_arg(arguments, void*);
  va_end(arguments);
  return real(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  ORV_CURL_REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl could not be loaded";
}

char* curl_easy_unescape(CURL* curl, const char* text, int length, int* outLength) {
  ORV_CURL_REAL(curl_easy_unescape);
  return real ? real(curl, text, length, outLength) : nullptr;
}

void curl_free(void* pointer) {
  ORV_CURL_REAL(curl_free);
  if (real) real(pointer);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  ORV_CURL_REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  ORV_CURL_REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLU* curl_url(void) {
  ORV_CURL_REAL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  ORV_CURL_REAL(curl_url_cleanup);
  if (real) real(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart part, char** out, unsigned int flags) {
  ORV_CURL_REAL(curl_url_get);
  return real ? real(handle, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart part, const char* text, unsigned int flags) {
  ORV_CURL_REAL(curl_url_set);
  return real ? real(handle, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
