/*
 * Test helpers that talk HTTP/1.1 to a local server: they build request text, parse answers from a
 * byte buffer, and fetch either over raw connections or by running curl. ReadAnswer reads until
 * ParseAnswer succeeds, then trims the consumed bytes. HttpClient keeps one connection and its
 * leftover buffer across calls. The free Call opens a fresh connection per request and reads until
 * the server closes it.
 */
#include "tests/support/http.hpp"

#include <cctype>
#include <cstdlib>
#include <regex>

namespace tamrix::test {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Lowercasing keeps the length, so offsets found in the lowered copy index the original head.
// Requiring a leading CRLF means the status line never matches. The offset skips CRLF (2) plus the
// name plus the colon (1).
std::string HttpAnswer::Header(std::string_view name) const {
  const std::string lower = Lower(head);
  const size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 3;
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::optional<HttpAnswer> ParseAnswer(std::string_view buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos || buf.substr(0, 9) != "HTTP/1.1 ") return std::nullopt;
  HttpAnswer a;
  // The head keeps its final CRLF so that Header can find the end of the last header line.
  a.head = std::string(buf.substr(0, end + 2));
  const std::string length = a.Header("Content-Length");
  const size_t n = length.empty() ? 0 : std::stoul(length);
  // Returns nullopt until the whole body has arrived. For example, end=40 and n=5 need 49 bytes.
  if (buf.size() < end + 4 + n) return std::nullopt;
  a.status = std::atoi(a.head.c_str() + 9);
  a.body = std::string(buf.substr(end + 4, n));
  a.size = end + 4 + n;
  return a;
}

std::optional<HttpAnswer> ReadAnswer(RawConnection& c, std::string& buf,
                                     std::chrono::milliseconds timeout) {
  c.ReadUntil(
      &buf, [](std::string_view b) { return ParseAnswer(b).has_value(); }, timeout);
  std::optional<HttpAnswer> a = ParseAnswer(buf);
  // Only this answer's bytes are removed, so a pipelined next answer stays in buf.
  if (a) buf.erase(0, a->size);
  return a;
}

std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& headers,
                        const std::string& host) {
  bool named = false;
  // A caller's Host header of any case suppresses the default one.
  for (const std::string& h : headers) named = named || Lower(h).rfind("host:", 0) == 0;
  std::string r = method + " " + target + " HTTP/1.1\r\n" + (named ? "" : "Host: " + host + "\r\n");
  for (const std::string& h : headers) r += h + "\r\n";
  // An empty POST still sends "Content-Length: 0".
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

HttpAnswer Call(int port, const std::string& method, const std::string& target,
                const std::string& body, const std::vector<std::string>& headers) {
  RawConnection c(port);
  std::vector<std::string> all = headers;
  all.push_back("Connection: close");
  // A failed send, or a reply shorter than 12 bytes or without a blank line, yields a default
  // HttpAnswer.
  if (!c.Send(HttpRequest(method, target, body, all, "127.0.0.1:" + std::to_string(port))))
    return {};
  const std::string got = c.ReadToEnd(std::chrono::seconds(60));
  HttpAnswer a;
  const size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return a;
  a.status = std::atoi(got.c_str() + 9);
  a.head = got.substr(0, end + 2);
  // A HEAD answer names a length it does not send: the body is what came.
  a.body = got.substr(end + 4);
  a.size = got.size();
  return a;
}

int HeldWaits(int port) {
  const HttpAnswer a = Call(port, "GET", "/metrics");
  std::smatch m;
  // The leading newline anchors the metric name to the start of a line, so a name on the very
  // first line is not found; -1 means absent.
  if (!std::regex_search(a.body, m, std::regex("\ntamrix_service_held_waits ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

HttpAnswer HttpClient::Call(const std::string& method, const std::string& target,
                            const std::string& body, const std::vector<std::string>& headers) {
  if (!connection_) {
    try {
      connection_.emplace(port_, "127.0.0.1", source_);
    } catch (const std::exception&) {
      return {};
    }
    // Bytes left from a dropped connection must not be parsed as part of the new one.
    buf_.clear();
  }
  std::optional<HttpAnswer> a;
  if (connection_->Send(
          HttpRequest(method, target, body, headers, "127.0.0.1:" + std::to_string(port_))))
    a = ReadAnswer(*connection_, buf_);
  // The connection is dropped on failure or when the server says close, so the next call
  // reconnects.
  if (!a || Lower(a->Header("Connection")) == "close") connection_.reset();
  return a.value_or(HttpAnswer{});
}

CurlAnswer Curl(const std::vector<std::string>& args) {
  // -w appends a newline and the status code, which the last newline later splits off the body.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.timeout = std::chrono::seconds(90);
  // Proxy variables are unset so that curl connects directly.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    o.env[name] = std::nullopt;
  const RunResult r = Run(argv, o);
  CurlAnswer a;
  a.err = r.err;
  const size_t nl = r.out.rfind('\n');
  if (r.status != 0 || nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

}  // namespace tamrix::test
