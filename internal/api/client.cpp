#include "internal/api/client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/answer_json.hpp"
#include "internal/api/protocol.hpp"
#include "internal/utf8.hpp"

namespace tamrix::api {

namespace {

/// Far above any set of variables; stops a service from filling memory with an endless body.
constexpr size_t kMaxBody = size_t{64} << 20;
/// How much of a non-201 create answer goes into the error message.
constexpr size_t kMaxQuotedBody = size_t{64} << 10;
constexpr long kMaxRedirects = 10;

// ---------------------------------------------------------------------------------------------
// Finding the end of the first JSON value while the body streams in, so that bytes after it
// (or a connection that stays open after it) never delay or fail a call.

class FirstValueScanner {
 public:
  /// Feeds a chunk; returns how many of its bytes belong to the first value (all of them while
  /// it is incomplete). done() tells whether the value has ended.
  size_t Feed(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (Step(static_cast<unsigned char>(p[i]))) {
        done_ = true;
        return i + 1;
      }
    }
    return n;
  }
  bool done() const { return done_; }

 private:
  enum class State { kBom, kStart, kContainer, kString, kScalar };
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

  static bool isScalarByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  }

  // True when the value ends with this byte. A byte that cannot start a value ends the scan at
  // once: the parser then reports it.
  bool Step(unsigned char c) {
    switch (state_) {
      case State::kBom:
        // The decoder skips a leading byte order mark; anything else at its place is an error.
        if (seen_ == 0 && c != 0xEF) {
          state_ = State::kStart;
          return Step(c);
        }
        if (c != kBom[seen_]) return true;
        if (++seen_ == 3) state_ = State::kStart;
        return false;
      case State::kStart:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
          return false;
        }
        if (c == '"') {
          state_ = State::kString;
          return false;
        }
        if (!isScalarByte(c)) return true;
        state_ = State::kScalar;
        return false;
      case State::kScalar:
        return !isScalarByte(c);
      case State::kString:
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          return true;
        }
        return false;
      case State::kContainer:
        if (in_string_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          return --depth_ == 0;
        }
        return false;
    }
    return false;
  }

  State state_ = State::kBom;
  size_t seen_ = 0;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------------------
// Decoding

using internal::Field;

/// Where one member of a plain object lies in the body.
struct PlainMember {
  std::string_view key;
  size_t value_at;
  size_t value_size;
};

/// True when `body` starts (after blanks) with an object whose members are all strings with
/// nothing but printable ASCII other than quotes and backslashes in their keys and values: the
/// shape every answer of a well-behaved service has. Such a body needs no unescaping and no
/// UTF-8 repair, so its members can be taken as they lie, without a copy through a JSON
/// lexer (which would rebuild a large ciphertext byte by byte). Anything else is left to the
/// full decoder, which gives the same fields for these bodies.
bool scanPlainObject(std::string_view body, std::vector<PlainMember>& members) {
  size_t i = 0;
  const auto blanks = [&] {
    while (i < body.size() &&
           (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
      ++i;
    }
  };
  // The string starting at body[i], its contents in [at, at + size); i ends after it.
  const auto text = [&](size_t& at, size_t& size) {
    if (i >= body.size() || body[i] != '"') return false;
    at = ++i;
    while (i < body.size()) {
      const unsigned char c = static_cast<unsigned char>(body[i]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++i;
    }
    if (i >= body.size()) return false;
    size = i++ - at;
    return true;
  };
  blanks();
  if (i >= body.size() || body[i] != '{') return false;
  ++i;
  blanks();
  if (i < body.size() && body[i] == '}') return true;
  for (;;) {
    size_t key_at, key_size, value_at, value_size;
    if (!text(key_at, key_size)) return false;
    blanks();
    if (i >= body.size() || body[i] != ':') return false;
    ++i;
    blanks();
    if (!text(value_at, value_size)) return false;
    members.push_back({body.substr(key_at, key_size), value_at, value_size});
    blanks();
    if (i >= body.size()) return false;
    if (body[i] == '}') return true;
    if (body[i] != ',') return false;
    ++i;
    blanks();
  }
}

/// Decodes a wait answer: a plain object (see scanPlainObject) directly, with the ciphertext
/// cut out of `body` in place when `body` is owned, anything else through the full decoder.
Result<WaitResponse> decodeWait(std::string_view view, std::string* owned) {
  std::vector<PlainMember> members;
  if (!scanPlainObject(view, members)) {
    WaitResponse r;
    std::string failure =
        internal::DecodeRecord(view, "WaitResponse",
                               {{protocol::kStatus.data(), &r.Status, nullptr},
                                {protocol::kCiphertextBase64.data(), &r.CiphertextBase64, nullptr},
                                {protocol::kError.data(), &r.Error, nullptr}});
    if (!failure.empty()) return Error(std::move(failure));
    return r;
  }
  WaitResponse r;
  const PlainMember* ciphertext = nullptr;
  for (const PlainMember& m : members) {  // the last of a repeated key wins
    if (m.key == protocol::kStatus) {
      r.Status.assign(view.substr(m.value_at, m.value_size));
    } else if (m.key == protocol::kError) {
      r.Error.assign(view.substr(m.value_at, m.value_size));
    } else if (m.key == protocol::kCiphertextBase64) {
      ciphertext = &m;
    }
  }
  if (ciphertext) {
    if (owned) {
      owned->resize(ciphertext->value_at + ciphertext->value_size);
      owned->erase(0, ciphertext->value_at);
      r.CiphertextBase64 = std::move(*owned);
    } else {
      r.CiphertextBase64.assign(view.substr(ciphertext->value_at, ciphertext->value_size));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// libcurl, loaded on the first request: --version, --help and every completion request start
// without it and the thirty libraries it pulls in.

/// The libcurl functions the client calls.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

std::mutex curl_mu;
std::string curl_soname = "libcurl.so.4";  // guarded by curl_mu
const Curl* curl_lib = nullptr;            // guarded by curl_mu; set once, never unloaded

/// Loads the library once; the error says why it cannot be had. A failed load is tried again
/// at the next request.
Error loadCurl() {
  std::lock_guard<std::mutex> lock(curl_mu);
  if (curl_lib) return Error();
  const std::string prefix = "cannot load " + curl_soname + ": ";
  void* so = dlopen(curl_soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    const char* why = dlerror();
    return Error(prefix + (why ? why : "unknown error"));
  }
  static Curl c;
  Error missing;
  const auto bind = [&](auto& fn, const char* name) {
    void* p = dlsym(so, name);
    if (!p && !missing) missing = Error(prefix + "no symbol " + name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  bind(c.url, "curl_url");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.url_set, "curl_url_set");
  bind(c.url_strerror, "curl_url_strerror");
  if (missing) {
    dlclose(so);
    return missing;
  }
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error(prefix + "curl_global_init failed");
  }
  curl_lib = &c;
  return Error();
}

/// The loaded library; only for code that runs after loadCurl succeeded.
const Curl& lib() { return *curl_lib; }

// ---------------------------------------------------------------------------------------------
// The user's environment: CA certificates and proxies.

/// The variable's value, or null when it is unset or empty.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

/// Trusts what the user points at, as OpenSSL's own tools do: SSL_CERT_FILE (a bundle) and
/// SSL_CERT_DIR (a hashed directory) replace the system store when either is set.
void setTrust(CURL* curl) {
  const char* file = envValue("SSL_CERT_FILE");
  const char* dir = envValue("SSL_CERT_DIR");
  if (!file && !dir) return;  // libcurl's built-in system store
  lib().easy_setopt(curl, CURLOPT_CAINFO, file);
  lib().easy_setopt(curl, CURLOPT_CAPATH, dir);
}

/// libcurl reads http_proxy only in lower case, on purpose: in a CGI program a request's
/// "Proxy:" header arrives as HTTP_PROXY. HTTP_PROXY is honoured here like http_proxy except
/// when REQUEST_METHOD says this is such a program. Everything else (https_proxy,
/// HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY, and http_proxy itself) is left to
/// libcurl, which also applies NO_PROXY to a proxy set here.
void setProxy(CURL* curl, const std::string& scheme) {
  if (scheme != "http" || envValue("http_proxy") || envValue("REQUEST_METHOD")) return;
  if (const char* proxy = envValue("HTTP_PROXY")) lib().easy_setopt(curl, CURLOPT_PROXY, proxy);
}

// ---------------------------------------------------------------------------------------------
// HTTP

/// The scheme that `url` starts with, as URLs define it: a letter, then letters, digits, "+",
/// "-" or ".", then ":". Empty when there is none.
std::string schemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return std::string(url.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

bool usableScheme(std::string scheme) {
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

/// Everything outside RFC 3986's unreserved set, percent-encoded, so that an id can never
/// change which path is asked for.
std::string escapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

/// What one transfer gathered.
struct Transfer {
  bool json_only_on_201 = false;  // else every answer body is JSON

  // Headers of the answer that is not followed further (not 1xx, not a redirect).
  bool final_headers = false;
  long status = 0;
  bool location_seen = false;

  bool mode_known = false;
  bool collect_json = false;
  std::string body;
  curl_off_t received = 0;
  FirstValueScanner scanner;
  bool value_done = false;  // the first value is complete; the rest is not needed
  bool too_large = false;   // the body passed kMaxBody before the first value ended
  bool cut = false;         // a quoted body passed kMaxQuotedBody
  CURL* curl = nullptr;
};

bool startsWithNoCase(const char* p, size_t n, const char* prefix) {
  const size_t m = std::strlen(prefix);
  if (n < m) return false;
  for (size_t i = 0; i < m; ++i) {
    if (std::tolower(static_cast<unsigned char>(p[i])) != prefix[i]) return false;
  }
  return true;
}

size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (startsWithNoCase(p, len, "http/")) {
    t->final_headers = false;
    t->location_seen = false;
  } else if (startsWithNoCase(p, len, "location:")) {
    // An empty Location is not followed, so its answer is the final one.
    for (size_t i = std::strlen("location:"); i < len; ++i) {
      if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') t->location_seen = true;
    }
  } else if ((len == 2 && p[0] == '\r' && p[1] == '\n') || (len == 1 && p[0] == '\n')) {
    long code = 0;
    lib().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = code >= 300 && code < 400 && t->location_seen;
    if (code >= 200 && !redirect) {
      t->final_headers = true;
      t->status = code;
    }
  }
  return len;
}

size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (!t->final_headers) return len;  // the body of a redirect that is being followed
  if (!t->mode_known) {
    // A non-201 create answer is kept as text for the error message.
    t->mode_known = true;
    t->collect_json = !t->json_only_on_201 || t->status == 201;
    // Sized once from a declared length, so that a large answer is not regrown by doubling.
    curl_off_t declared = -1;
    lib().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (t->collect_json && declared > 0) {
      t->body.reserve(static_cast<size_t>(std::min<curl_off_t>(declared, kMaxBody)));
    }
  }
  t->received += static_cast<curl_off_t>(len);
  if (!t->collect_json) {
    const size_t room = kMaxQuotedBody - t->body.size();
    if (len > room) {
      t->body.append(p, room);
      t->cut = true;
      return 0;  // enough for the message; stop reading
    }
    t->body.append(p, len);
    return len;
  }
  if (t->value_done) return len;
  const size_t used = t->scanner.Feed(p, len);
  if (t->body.size() + used > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(p, used);
  if (!t->scanner.done()) return len;
  t->value_done = true;
  // Let the transfer finish by itself when the whole body is here, so the connection stays
  // reusable; otherwise stop now rather than wait for bytes nobody reads.
  curl_off_t declared = -1;
  lib().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  return declared >= 0 && t->received == declared ? len : 0;
}

/// The outcome of a call on the wire.
struct Answer {
  enum class Kind { kNotSent, kNoAnswer, kAnswered } kind = Kind::kNotSent;
  Error error;  // kNotSent / kNoAnswer: why; kAnswered: a failure while reading the body
  long status = 0;
  std::string body;  // the first JSON value, or the quoted text
  bool value_done = false;
  bool too_large = false;
  bool cut = false;
};

class Slist {
 public:
  ~Slist() { lib().slist_free_all(list_); }
  void Append(const char* s) {
    if (curl_slist* longer = lib().slist_append(list_, s)) list_ = longer;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

std::string quoteBody(const Answer& a) {
  if (!a.cut) return a.body;
  // Do not split a UTF-8 sequence at the cut.
  size_t end = a.body.size();
  size_t i = end;
  while (i > 0 && end - i < 3 && (static_cast<unsigned char>(a.body[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) {
    const size_t lead = i - 1;
    const unsigned char c = static_cast<unsigned char>(a.body[lead]);
    size_t subpart;
    if (c >= 0xC2 && c <= 0xF4 && utf8::Sequence(a.body, lead, subpart) == 0 &&
        lead + subpart == end) {
      end = lead;
    }
  }
  return a.body.substr(0, end) + " [... cut after " + std::to_string(end) + " bytes]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Client::Handle {
  Handle() = default;
  ~Handle() {
    if (curl) lib().easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  /// Sends one request. `post_body` null means GET.
  Answer Do(const std::string& url, const std::string* post_body, bool json_only_on_201,
            std::chrono::milliseconds timeout);

  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string user_agent;  ///< empty: no User-Agent header
};

Answer Client::Handle::Do(const std::string& url, const std::string* post_body,
                          bool json_only_on_201, std::chrono::milliseconds timeout) {
  Answer a;
  if (Error e = loadCurl()) {
    a.error = std::move(e);
    a.kind = Answer::Kind::kNoAnswer;
    return a;
  }
  if (!curl) curl = lib().easy_init();
  if (!curl) {
    a.error = Error("cannot initialise the HTTP client");
    a.kind = Answer::Kind::kNoAnswer;
    return a;
  }
  // Checked here rather than by the parser, which would guess a scheme where none is given.
  const std::string scheme = schemeOf(url);
  if (!usableScheme(scheme)) {
    a.error = Error("unsupported protocol scheme \"" + scheme + "\" in URL \"" + url + "\"");
    a.kind = Answer::Kind::kNoAnswer;
    return a;
  }
  std::unique_ptr<CURLU, decltype(lib().url_cleanup)> parsed(lib().url(), lib().url_cleanup);
  if (!parsed) {
    a.error = Error("out of memory");
    return a;
  }
  // No removal of dot segments: the URL goes out as it was built.
  const CURLUcode uc = lib().url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (uc != CURLUE_OK) {
    a.error = Error("parse URL \"" + url + "\": " + lib().url_strerror(uc));
    return a;
  }

  lib().easy_reset(curl);  // keeps the open connections
  errbuf[0] = '\0';
  Transfer t;
  t.curl = curl;
  t.json_only_on_201 = json_only_on_201;
  Slist headers;
  lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  lib().easy_setopt(curl, CURLOPT_CURLU, parsed.get());
  lib().easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // 0 would mean no time-out at all to libcurl.
  lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(std::max<int64_t>(1, timeout.count())));
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib().easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!user_agent.empty()) lib().easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  setTrust(curl);
  std::string lower_scheme = scheme;
  for (char& c : lower_scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  setProxy(curl, lower_scheme);
  if (post_body) {
    headers.Append("Content-Type: application/json");
    headers.Append("Expect:");  // no "Expect: 100-continue" round trip
    lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    lib().easy_setopt(curl, CURLOPT_POST, 1L);
    lib().easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(post_body->size()));
  } else {
    lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = lib().easy_perform(curl);
  const bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && (t.value_done || t.too_large || t.cut);
  const Error transfer_error =
      rc == CURLE_OK || stopped_on_purpose
          ? Error()
          : Error(errbuf[0] ? std::string(errbuf) : std::string(lib().easy_strerror(rc)));
  if (!t.final_headers && rc == CURLE_OK) {
    // An answer whose header block we did not see end; take curl's word for its status.
    lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    t.final_headers = true;
  }
  // Nothing of this call (callbacks, buffers, the parsed URL) stays set in the handle.
  lib().easy_reset(curl);
  if (!t.final_headers) {
    a.kind = Answer::Kind::kNoAnswer;
    a.error = transfer_error;
    return a;
  }
  a.kind = Answer::Kind::kAnswered;
  a.status = t.status;
  a.error = transfer_error;
  a.body = std::move(t.body);
  a.value_done = t.value_done;
  a.too_large = t.too_large;
  a.cut = t.cut;
  return a;
}

namespace {

/// The decode failure for an answer whose body could not be read whole, or empty.
Error bodyFailure(const Answer& a) {
  if (a.too_large) {
    return Error("answer body exceeds " + std::to_string(kMaxBody >> 20) + " MiB");
  }
  if (a.error && !a.value_done) {
    // A syntax error already in the part that arrived speaks for itself; otherwise the
    // transfer's own failure (time-out, cut connection) is the reason.
    if (internal::FailsBeforeEnd(a.body)) return Error();
    return a.error;
  }
  return Error();
}

}  // namespace

Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout), handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;

void Client::SetUserAgent(std::string user_agent) {
  if (!handle_) handle_ = std::make_unique<Handle>();
  handle_->user_agent = std::move(user_agent);
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

bool UseLibcurlSonameForTesting(std::string soname) {
  std::lock_guard<std::mutex> lock(curl_mu);
  if (curl_lib) return false;
  curl_soname = std::move(soname);
  return true;
}

Client NewClient(std::string base_url, std::chrono::milliseconds timeout) {
  return Client(std::move(base_url), timeout);
}

Result<CreateRequestResponse> Client::CreateRequest(CreateRequestPayload payload) {
  Result<std::string> body = EncodeCreateRequestPayload(payload);
  if (!body) return Error::Wrap("marshal payload", body.take_error());
  if (!handle_) handle_ = std::make_unique<Handle>();

  Answer a = handle_->Do(base_url_ + std::string(protocol::kRequestsPath), &*body,
                         /*json_only_on_201=*/true, timeout_);
  switch (a.kind) {
    case Answer::Kind::kNotSent:
      return Error::Wrap("create request", std::move(a.error));
    case Answer::Kind::kNoAnswer:
      return Error::Wrap("do request", std::move(a.error));
    case Answer::Kind::kAnswered:
      break;
  }
  if (a.status != 201) {
    // A failure while reading this body is not reported: what arrived stands for it.
    return Error("unexpected status " + std::to_string(a.status) + ": " + quoteBody(a));
  }
  if (Error e = bodyFailure(a)) return Error::Wrap("decode response", std::move(e));
  Result<CreateRequestResponse> r = DecodeCreateRequestResponse(a.body);
  if (!r) return Error::Wrap("decode response", r.take_error());
  return r;
}

Result<WaitResponse> Client::Wait(const std::string& id, int64_t interval) {
  if (!handle_) handle_ = std::make_unique<Handle>();
  const std::string url = base_url_ + std::string(protocol::kRequestsPath) + "/" +
                          escapePathSegment(id) + std::string(protocol::kWaitSuffix) + "?" +
                          std::string(protocol::kIntervalParam) + "=" + std::to_string(interval);
  Answer a = handle_->Do(url, nullptr, /*json_only_on_201=*/false, timeout_);
  switch (a.kind) {
    case Answer::Kind::kNotSent:
      return Error::Wrap("create wait request", std::move(a.error));
    case Answer::Kind::kNoAnswer:
      return Error::Wrap("do wait request", std::move(a.error));
    case Answer::Kind::kAnswered:
      break;
  }
  if (Error e = bodyFailure(a)) return Error::Wrap("decode wait response", std::move(e));
  Result<WaitResponse> r = decodeWait(a.body, &a.body);
  if (!r) return Error::Wrap("decode wait response", r.take_error());
  if (a.status == 404) return Error(std::string(protocol::kNotFoundMessage));
  return r;
}

Result<std::string> EncodeCreateRequestPayload(const CreateRequestPayload& payload) {
  try {
    const auto text = [](const std::string& s) {
      return utf8::Repaired(s, utf8::Replace::kEachByte);
    };
    nlohmann::ordered_json j;
    j[protocol::kClientPubkey] = text(payload.ClientPubkey);
    if (!payload.BundleID.empty()) j[protocol::kBundleId] = text(payload.BundleID);
    if (!payload.TemplateKeys.empty()) {
      auto keys = nlohmann::ordered_json::array();
      for (const std::string& k : payload.TemplateKeys) keys.push_back(text(k));
      j[protocol::kTemplateKeys] = std::move(keys);
    }
    j[protocol::kFormat] = text(payload.Format);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<CreateRequestResponse> DecodeCreateRequestResponse(std::string_view body) {
  CreateRequestResponse r;
  std::string failure = internal::DecodeRecord(
      body, "CreateRequestResponse",
      {{protocol::kId.data(), &r.ID, nullptr},
       {protocol::kVerificationUriComplete.data(), &r.VerificationURIComplete, nullptr},
       {protocol::kInterval.data(), nullptr, &r.Interval},
       {protocol::kExpiresIn.data(), nullptr, &r.ExpiresIn}});
  if (!failure.empty()) return Error(std::move(failure));
  return r;
}

Result<WaitResponse> DecodeWaitResponse(std::string_view body) { return decodeWait(body, nullptr); }

}  // namespace tamrix::api
