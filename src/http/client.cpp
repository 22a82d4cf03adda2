/*
 * Carries out one HTTP request per call on libcurl's multi interface, through function pointers
 * bound at run time. Do and Stream both enter run, which checks the request, sets up the handles
 * and lets perform drive them on the caller's thread while a Watch thread waits for the context to
 * end. Body bytes arrive in Transfer::write, which collects them or passes them to the caller's
 * function. The flags it leaves behind tell run why a transfer was broken off.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "base/dynlib.h"
#include "base/unique_c_ptr.h"
#include "base/url.h"

namespace http {

const base::Sentinel ErrStopped{"transfer stopped by the reader"};
const base::Sentinel ErrTooLarge{"response body too large"};

namespace {

// libcurl is loaded on the first request, not at start: with it come TLS
// libraries whose constructors run at load, and most runs never make one.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  // Variadic, so the compiler converts nothing to the option's type: numbers must be passed as
  // long or curl_off_t, hence the 0L and the casts in setOptions.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

base::Result<Curl> load(const char* soname) {
  auto lib = base::DynamicLibrary::Open(soname);
  if (!lib) return base::Fail(lib.error());
  Curl c{};
  lib->Bind(c.global_init, "curl_global_init");
  lib->Bind(c.easy_init, "curl_easy_init");
  lib->Bind(c.easy_cleanup, "curl_easy_cleanup");
  lib->Bind(c.easy_setopt, "curl_easy_setopt");
  lib->Bind(c.easy_getinfo, "curl_easy_getinfo");
  lib->Bind(c.easy_strerror, "curl_easy_strerror");
  lib->Bind(c.multi_init, "curl_multi_init");
  lib->Bind(c.multi_cleanup, "curl_multi_cleanup");
  lib->Bind(c.multi_add_handle, "curl_multi_add_handle");
  lib->Bind(c.multi_remove_handle, "curl_multi_remove_handle");
  lib->Bind(c.multi_perform, "curl_multi_perform");
  lib->Bind(c.multi_poll, "curl_multi_poll");
  lib->Bind(c.multi_info_read, "curl_multi_info_read");
  lib->Bind(c.multi_wakeup, "curl_multi_wakeup");
  lib->Bind(c.multi_strerror, "curl_multi_strerror");
  lib->Bind(c.slist_append, "curl_slist_append");
  lib->Bind(c.slist_free_all, "curl_slist_free_all");
  // curl_multi_poll and curl_multi_wakeup: libcurl 7.68 or later.
  if (auto ok = lib->Complete(); !ok) return base::Fail(ok.error());
  // Must come before any handle is made; the static in lib() keeps it to one call even when
  // threads race.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Fail(base::Errorf("load {}: {}", soname, c.easy_strerror(rc)));
  }
  return c;
}

// The table, loaded once; every handle below was made through it.
const base::Result<Curl>& lib() {
  // A failed load is remembered as well: later requests get the same error without another try.
  static const base::Result<Curl> loaded = load("libcurl.so.4");
  return loaded;
}
// Valid only once lib() has been seen to succeed, which run checks before it makes any handle.
const Curl& api() { return *lib(); }

// The deleter is a template argument and must be known at compile time, which a pointer loaded at
// run time is not; hence these wrappers.
void easyCleanup(CURL* e) { api().easy_cleanup(e); }
void multiCleanup(CURLM* m) { api().multi_cleanup(m); }
void slistFreeAll(curl_slist* l) { api().slist_free_all(l); }

using Easy = base::UniqueCPtr<CURL, easyCleanup>;
using Multi = base::UniqueCPtr<CURLM, multiCleanup>;
using HeaderList = base::UniqueCPtr<curl_slist, slistFreeAll>;

// The method can end up in the request line as it stands, so spaces and line breaks must not pass;
// lower case such as "get" is refused too.
bool validMethod(std::string_view m) {
  return !m.empty() && m.size() <= 16 &&
         std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A header name or value with a line break would add a header of its own.
bool validHeaderPart(std::string_view s) {
  // The length 3 is needed because the set itself contains a NUL, where a plain C string would
  // end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// State of one request, shared with libcurl's write callback. libcurl holds its address, so it
// must not move until the transfer is over.
struct Transfer {
  CURL* easy = nullptr;
  const BodyFunc* onBody = nullptr;  // null: collect everything
  size_t maxBody = 0;
  Response resp;
  bool statusKnown = false;
  bool stopped = false;
  bool tooLarge = false;

  // With onBody set, only 2xx bytes go to it; a 404 (404 / 100 is 4) is collected instead, so the
  // caller can read the error body in the Response. The status is fetched at the first chunk, when
  // the headers are already in.
  size_t write(const char* p, size_t len) {
    if (!statusKnown) {
      long code = 0;
      api().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      resp.status = static_cast<int>(code);
      statusKnown = true;
    }
    std::string_view bytes(p, len);
    if (onBody != nullptr && resp.status / 100 == 2) {
      if (!(*onBody)(bytes)) {
        // libcurl reports the same write error for a stop and for an oversized body; the flags let
        // run tell them apart.
        stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    // Tested before appending, so the body never exceeds the limit: with maxBody 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (resp.body.size() + len > maxBody) {
      tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    resp.body.append(bytes);
    return len;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->write(p, size * n);
  }
};

// The easy handle must leave the multi handle before either is freed.
struct Attached {
  Attached(CURLM* m, CURL* e) : multi(m), easy(e) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { api().multi_remove_handle(multi, easy); }
  CURLM* multi;
  CURL* easy;
};

// Wakes the transfer loop as soon as the context ends, so a cancellation
// does not wait for the next network event.
class Watch {
 public:
  Watch(const base::Context& ctx, CURLM* multi) {
    // A child context lets the destructor end the thread after a normal finish without cancelling
    // the caller's context.
    auto [child, stop] = base::WithCancel(ctx);
    stop_ = std::move(stop);
    thread_ = std::thread([child = child, multi] {
      child.Wait();
      // multi_wakeup may be called from another thread. If the loop is not polling at that moment,
      // its next poll returns at once, so the wakeup is not lost.
      api().multi_wakeup(multi);
    });
  }
  ~Watch() {
    // Stopping comes first, or join would wait until the caller's context ended. After the join
    // nothing can touch the multi handle, which may then be freed.
    stop_();
    thread_.join();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  base::CancelFunc stop_;
  std::thread thread_;
};

base::Result<HeaderList> headerList(const Request& req, const std::string& what) {
  const Curl& c = api();
  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = c.slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    // From the second line on, next is the very list headers already owns, and reset would free
    // it; so ownership is given up first. On failure the old list stays owned and is freed as
    // usual.
    static_cast<void>(headers.release());
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    // A colon in the name would shift the point where name and value are split.
    if (name.empty() || !validHeaderPart(name) || !validHeaderPart(value) ||
        name.find(':') != std::string::npos) {
      return base::Fail(base::Errorf("{}: invalid header {:?}", what, name));
    }
    std::string line = name;
    line.append(": ").append(value);
    if (!append(line)) return base::Fail(base::Errorf("{}: out of memory", what));
  }
  // A body goes out at once rather than after a 100-continue round trip.
  append("Expect:");
  return headers;
}

// libcurl copies the URL but keeps plain pointers to the body, headers, errbuf and t, so all of
// these must outlive the transfer.
void setOptions(CURL* e, const Request& req, Transfer& t, curl_slist* headers, char* errbuf) {
  const Curl& c = api();
  c.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary 3xx response.
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_USERAGENT, "kelo");
  c.easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // Setting POSTFIELDS also switches the method to POST, so the branches below put other names
  // back. The explicit size lets a body contain NUL bytes.
  if (req.method == "POST" || !req.body.empty()) {
    c.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method == "HEAD") {
    // Tells libcurl to expect no body; merely renaming the method would leave it waiting for one.
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" && req.method != "POST") {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && !req.body.empty()) {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

// Drives the transfer until it finishes or ctx ends: its result, or nothing
// when ctx ended first.
base::Result<std::optional<CURLcode>> perform(const base::Context& ctx, CURLM* multi, CURL* e,
                                              const std::string& what) {
  const Curl& c = api();
  Watch watch(ctx, multi);
  while (true) {
    int running = 0;
    if (CURLMcode mc = c.multi_perform(multi, &running); mc != CURLM_OK) {
      return base::Fail(base::Errorf("{}: {}", what, c.multi_strerror(mc)));
    }
    int queued = 0;
    std::optional<CURLcode> result;
    while (CURLMsg* msg = c.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    // Looked at before the context, so a transfer that has finished counts even if the context
    // ended meanwhile.
    if (result) return result;
    if (ctx.Done()) return std::optional<CURLcode>();
    // Returns early on network activity or on Watch's wakeup; 1000 ms is just the longest single
    // wait.
    if (CURLMcode mc = c.multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return base::Fail(base::Errorf("{}: {}", what, c.multi_strerror(mc)));
    }
  }
}

base::Result<Response> run(const base::Context& ctx, const Request& req, const BodyFunc* onBody) {
  const std::string what = fmt::format("{} {}", req.method, base::RedactURL(req.url));
  if (!validMethod(req.method)) return base::Fail(base::Errorf("{}: invalid method", what));
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    return base::Fail(base::Errorf("{}: only http and https URLs are allowed", what));
  }
  // Comes before lib(), so a context that has already ended does not cause libcurl to be loaded.
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(what, *err));
  if (!lib()) return base::Fail(base::Wrap(what, lib().error()));
  const Curl& c = api();

  auto headers = headerList(req, what);
  if (!headers) return base::Fail(headers.error());
  // Declaration order matters: on return, attached detaches the easy handle, then easy, multi and
  // headers are freed in that order.
  Multi multi(c.multi_init());
  Easy easy(c.easy_init());
  if (!multi || !easy) return base::Fail(base::Errorf("{}: cannot create a transfer", what));
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.onBody = onBody;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  setOptions(e, req, t, headers->get(), errbuf);

  if (c.multi_add_handle(multi.get(), e) != CURLM_OK) {
    return base::Fail(base::Errorf("{}: cannot start the transfer", what));
  }
  Attached attached(multi.get(), e);
  auto done = perform(ctx, multi.get(), e, what);
  if (!done) return base::Fail(done.error());

  // Either perform gave up because the context ended, or libcurl failed while it was ending; both
  // report the context's reason. A transfer that completed with CURLE_OK is still returned.
  if (!*done || (**done != CURLE_OK && ctx.Done())) {
    return base::Fail(base::Wrap(what, ctx.Err().value_or(base::ErrCanceled.error())));
  }
  if (t.stopped) return base::Fail(base::Wrap(what, ErrStopped.error()));
  if (t.tooLarge) return base::Fail(base::Wrap(what, ErrTooLarge.error()));
  if (CURLcode result = **done; result != CURLE_OK) {
    // errbuf starts zeroed, so an empty one means libcurl gave no detail and the generic text is
    // used.
    const char* detail = errbuf[0] != '\0' ? errbuf : c.easy_strerror(result);
    return base::Fail(base::Errorf("{}: {}", what, detail));
  }
  // Read again because write is not called for a response without a body, such as a 204.
  long code = 0;
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  const char* ct = nullptr;
  if (c.easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    // Copied here because the string belongs to the easy handle and goes away with it.
    t.resp.contentType = ct;
  }
  return std::move(t.resp);
}

}  // namespace

base::Result<Response> Do(const base::Context& ctx, const Request& req) {
  return run(ctx, req, nullptr);
}

base::Result<Response> Stream(const base::Context& ctx, const Request& req,
                              const BodyFunc& onBody) {
  // The pointer to onBody stays valid because run returns only after the transfer is over. For a
  // 2xx answer the returned body is empty.
  return run(ctx, req, &onBody);
}

}  // namespace http
