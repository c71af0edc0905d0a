// libcurl, loaded on first use.
//
// Mapped at exec time, libcurl and the libraries it pulls in (GnuTLS,
// Kerberos, LDAP, libssh2, ... about twenty-five) cost about half of the
// process's start-up, and a start makes its first HTTP request only when a
// run reaches the model or the error tracker sends. So no target links
// libcurl: this file defines the entry points our code calls, and the first
// call loads libcurl and forwards to it from then on.
//
// Every function that takes a handle can only be reached after one of the
// constructors (`curl_easy_init`, `curl_multi_init`, `curl_url`) returned a
// handle, which means libcurl loaded; the constructors and the global set-up
// report a library that cannot be loaded the way libcurl reports its own
// failures (a null handle, CURLE_FAILED_INIT), and the reason goes to
// standard error once.
#define CURL_DISABLE_TYPECHECK  // the checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// The ABI's name: libcurl's soname has been libcurl.so.4 since 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

// Every entry point our code calls; each one is defined below.
// clang-format off
#define AGENT_CURL_ENTRY_POINTS(X)                                                                            \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)        \
  X(curl_easy_perform) X(curl_easy_pause) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)  \
  X(curl_free) X(curl_url) X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_multi_init)            \
  X(curl_multi_cleanup) X(curl_multi_setopt) X(curl_multi_add_handle) X(curl_multi_remove_handle)           \
  X(curl_multi_socket_action) X(curl_multi_info_read)
// clang-format on

// libcurl's own definitions, with the signatures curl.h declares.
struct Curl {
#define AGENT_CURL_FIELD(name) decltype(&::name) name;
  AGENT_CURL_ENTRY_POINTS(AGENT_CURL_FIELD)
#undef AGENT_CURL_FIELD
};

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (slot == nullptr) std::fprintf(stderr, "agent: %s has no %s\n", kLibrary, name);
  return slot != nullptr;
}

const Curl* load() {
  static const Curl* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "agent: cannot load %s: %s\n", kLibrary, ::dlerror());
      return;
    }
    static Curl c;
    bool bound = true;
#define AGENT_CURL_BIND(name) bound = bound && bind(library, #name, c.name);
    AGENT_CURL_ENTRY_POINTS(AGENT_CURL_BIND)
#undef AGENT_CURL_BIND
    // The library stays mapped for the life of the process, as a linked one would.
    if (bound) loaded = &c;
  });
  return loaded;
}

// Past the first successful constructor call.
const Curl& curl() { return *load(); }

}  // namespace

// The variadic setters take one argument whose type the option's number
// range names; it is read as that type and passed on unchanged.
template <typename Setter, typename Handle, typename Option>
auto forward_option(Setter set, Handle handle, Option option, va_list args) {
  const int number = static_cast<int>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (number >= CURLOPTTYPE_OFF_T && number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  // Object, string, list, callback-data, function and blob pointers.
  return set(handle, option, va_arg(args, void*));
}

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = load();
  return c != nullptr ? c->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = load();
  return c != nullptr ? c->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) curl().curl_easy_cleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, option);
  const CURLcode code = forward_option(curl().curl_easy_setopt, handle, option, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  // Every query writes through one pointer.
  va_list args;
  va_start(args, info);
  void* const out = va_arg(args, void*);
  va_end(args);
  return curl().curl_easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  return curl().curl_easy_perform(handle);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  return curl().curl_easy_pause(handle, bitmask);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = load();
  return c != nullptr ? c->curl_easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Curl* c = load();
  return c != nullptr ? c->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) curl().curl_slist_free_all(list);
}

void curl_free(void* p) {
  if (p != nullptr) curl().curl_free(p);
}

CURLU* curl_url() {
  const Curl* c = load();
  return c != nullptr ? c->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  if (handle == nullptr) return CURLUE_BAD_HANDLE;
  return curl().curl_url_set(handle, what, part, flags);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  if (handle == nullptr) return CURLUE_BAD_HANDLE;
  return curl().curl_url_get(handle, what, part, flags);
}

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr) curl().curl_url_cleanup(handle);
}

CURLM* curl_multi_init() {
  const Curl* c = load();
  return c != nullptr ? c->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  return curl().curl_multi_cleanup(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode code = forward_option(curl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  return curl().curl_multi_add_handle(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  return curl().curl_multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  return curl().curl_multi_socket_action(multi, s, ev_bitmask, running_handles);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  if (multi == nullptr) return nullptr;
  return curl().curl_multi_info_read(multi, msgs_in_queue);
}

}  // extern "C"
