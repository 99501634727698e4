// The client's create and wait calls against a loopback server that answers with any status
// and any body, framed in any of several ways (right, short or long Content-Length, chunked,
// ended by closing): a record or a clear error, never a crash or a hang.
//
// Input: byte 0 picks the call, bytes 1-2 the status, byte 3 the framing; the rest is the body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/client.hpp"

using namespace tamrix;

namespace {

class Server {
 public:
  Server() {
    signal(SIGPIPE, SIG_IGN);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Loop(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Answer(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void Loop() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The request: headers, then a body of the Content-Length they give.
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t body = 0;
          const size_t cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      for (size_t off = 0; off < answer.size();) {
        const ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);  // every answer ends the connection: a short body is cut, not waited on
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

std::string answerBytes(int status, int framing, std::string_view body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\nContent-Type: application/json\r\n";
  switch (framing % 4) {
    case 0:
      return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             std::string(body);
    case 1:  // promises more than it sends
      return head + "Content-Length: " + std::to_string(body.size() + 1 + framing) + "\r\n\r\n" +
             std::string(body);
    case 2: {  // chunked, in chunks of (framing / 4 + 1) bytes
      std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
      const size_t step = static_cast<size_t>(framing / 4 + 1);
      char hex[32];
      for (size_t i = 0; i < body.size(); i += step) {
        const std::string_view part = body.substr(i, step);
        snprintf(hex, sizeof hex, "%zx\r\n", part.size());
        out += hex;
        out += part;
        out += "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    default:  // ended by the close
      return head + "Connection: close\r\n\r\n" + std::string(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  static Server server;
  const int status = 100 + (data[1] << 8 | data[2]) % 900;
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
  server.Answer(answerBytes(status, data[3], body));

  api::Client client = api::NewClient(server.url(), std::chrono::milliseconds(3000));
  if (data[0] & 1) {
    Result<api::WaitResponse> r = client.Wait("req-1", 1);
    if (!r && r.error().message().empty()) std::abort();
  } else {
    Result<api::CreateRequestResponse> r =
        client.CreateRequest({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", {}, "sh"});
    if (!r && r.error().message().empty()) std::abort();
    if (r && status != 201) std::abort();  // only a 201 answer opens a request
  }
  return 0;
}
