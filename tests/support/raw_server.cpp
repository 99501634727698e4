/*
 * Runs the test HTTP server's accept loop on its own thread, one connection at a time. Each
 * accepted socket is read into a RawRequest by readMessage and ReadRequest, recorded under mu_,
 * and then handed with a Connection to the script before it is closed. The server and every
 * Connection share a pipe that carries the destructor's stop byte. That byte is never read, so
 * every later wait on the pipe fails at once, which ends Serve, Send, Hold and any read in
 * progress. Forward reuses readMessage and Connection without a stop pipe, and UnusedPort reuses
 * ListenOnLoopback.
 */
#include "tests/support/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/support.hpp"

namespace tamrix::test {

namespace {

// Any single wait of the server on its peer; keeps a broken test from hanging.
constexpr int kIoLimitMs = 5000;

// Compares header names without regard to letter case; the cast to unsigned char keeps bytes above
// 0x7F within what std::tolower accepts.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

/// Waits for `events` on fd; false on time-out, stop or error.
bool waitFor(int fd, short events, int stop_fd, int limit_ms) {
  // The stop descriptor is polled alongside fd so that the destructor's byte wakes every wait; a
  // limit_ms of -1 waits without bound.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The stop check wins even when fd is ready as well, so once the stop byte is written no
    // further I/O happens on any connection.
    if (fds[1].revents) return false;
    return true;
  }
}

}  // namespace

// Scans in arrival order, so a repeated header yields its first value; an empty result cannot tell
// an absent header from an empty one, which Has does.
std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalNoCase(k, name)) return v;
  }
  return "";
}

bool RawRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalNoCase(k, name)) return true;
  }
  return false;
}

std::vector<std::string> RawRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  return names;
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitFor(fd_, POLLOUT, stop_fd_, kIoLimitMs)) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process; a partial send loops on the remainder.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and discards whatever the peer sends so its writes never block, and recomputes the
// remaining time before each wait so the whole hold lasts at most limit.
void Connection::Hold(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!waitFor(fd_, POLLIN, stop_fd_, static_cast<int>(left.count()))) return;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;  // the peer is gone
  }
}

RawServer::RawServer(Script script, int requests_before_gone)
    : script_(std::move(script)), left_(requests_before_gone) {
  // The pipe must exist before the thread starts, because Serve polls its read end from its first
  // wait; ListenOnLoopback picks a free port and fills port_.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // stopping_ is set before the stop byte so that a streaming script whose Send fails can also see
  // stopping(); joining before closing the descriptors keeps Serve from polling closed ones.
  stopping_ = true;
  const char c = 'x';
  (void)!write(stop_pipe_[1], &c, 1);
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawServer::Serve() {
  for (;;) {
    // No upper bound here: the destructor's stop byte ends the wait.
    if (!waitFor(listen_fd_, POLLIN, stop_pipe_[0], -1)) return;
    // SOCK_CLOEXEC keeps the connection out of programs spawned meanwhile; a failed accept just
    // waits again.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // TCP_NODELAY sends each small Send at once, so a script's byte-by-byte or stalled answers
    // reach the peer as written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RawRequest request;
    // A request that cannot be read (time-out, stop or early close) is neither recorded nor
    // scripted, but its connection still counts toward left_ below.
    if (ReadRequest(fd, request)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the script runs, so a test reading requests() while the script holds the
        // connection already sees it.
        requests_.push_back(request);
      }
      Connection conn(fd, stop_pipe_[0]);
      script_(request, conn);
    }
    close(fd);
    // At -1, the default, left_ never reaches zero here; with 2, the second accepted connection
    // closes the listener and ends the thread.
    if (left_ > 0 && --left_ == 0) {
      close(listen_fd_);  // gone: later connections are refused
      listen_fd_ = -1;
      return;
    }
  }
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads one HTTP message: its head (the closing blank line included), the header fields after
// its first line, and a body of the Content-Length they give. False on a time-out, a stop, or
// a close before the end.
bool readMessage(int fd, int stop_fd, std::string& head, Headers& headers, std::string& body) {
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!waitFor(fd, POLLIN, stop_fd, kIoLimitMs)) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  head = data.substr(0, head_end + 4);
  size_t want = 0;
  // Starts after the request or status line; lines without a colon are dropped, and only spaces
  // right after the colon are trimmed, so "X: a " gives "a ".
  for (size_t pos = data.find("\r\n") + 2; pos < head_end;) {
    const size_t end = data.find("\r\n", pos);
    const std::string h = data.substr(pos, end - pos);
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      headers.emplace_back(h.substr(0, colon), h.substr(v));
    }
    pos = end + 2;
  }
  for (const auto& [name, value] : headers) {
    if (equalNoCase(name, "Content-Length")) {
      // Only the first Content-Length counts; a missing or non-numeric one makes want 0, so no
      // body is waited for.
      want = std::strtoull(value.c_str(), nullptr, 10);
      break;
    }
  }
  // Body bytes that arrived together with the head are kept, and the loop reads further chunks
  // until at least want bytes are there.
  body = data.substr(head_end + 4);
  while (body.size() < want) {
    if (!waitFor(fd, POLLIN, stop_fd, kIoLimitMs)) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool RawServer::ReadRequest(int fd, RawRequest& request) {
  if (!readMessage(fd, stop_pipe_[0], request.head, request.headers, request.body)) return false;
  const std::string line = request.head.substr(0, request.head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // Needs two distinct spaces: for "GET /a?b HTTP/1.1", sp1 is 3 and sp2 is 8, so target is
  // "/a?b"; because rfind is used, any inner space stays in the target.
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  return true;
}

// Connects, writes the recorded head and body unchanged, and reads one answer by its
// Content-Length; the socket is closed on every path.
std::string Forward(int port, const RawRequest& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head, body;
  Headers headers;
  // poll passes over the negative stop descriptor: only the time-outs bound a forward.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  Connection(fd, -1).Send(request.head + request.body) &&
                  readMessage(fd, -1, head, headers, body);
  close(fd);
  return ok ? head + body : "";
}

// The kernel picks the port at bind; the socket is closed at once, so nothing listens there on
// return.
int UnusedPort() {
  int port = 0;
  close(ListenOnLoopback(&port));
  return port;
}

}  // namespace tamrix::test
