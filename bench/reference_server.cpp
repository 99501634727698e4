// The floor that tamrix-service's create call is measured against: Boost.Beast on one event loop,
// as the service is, doing nothing but read each request whole and answer 201 with a fixed JSON
// body. Keep-alive, one request at a time per connection. Listens on 127.0.0.1 only.
//
//   reference_server BODY_BYTES
//
// BODY_BYTES pads the answer's JSON to that size, so that it can match the service's create
// answer. Prints "reference_server: listening on http://127.0.0.1:PORT" on standard error, then
// serves until killed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// {"id":"000...0"}, the zeros as many as make it `size` bytes (at least the bare object).
std::string MakeBody(size_t size) {
  const std::string head = R"({"id":")", tail = R"("})";
  const size_t fixed = head.size() + tail.size();
  return head + std::string(size > fixed ? size - fixed : 0, '0') + tail;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& body) : stream_(std::move(socket)), body_(body) {}

  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code e, size_t) {
                       if (!e) self->Answer();
                     });
  }

 private:
  void Answer() {
    response_ = {};
    response_.result(http::status::created);
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(request_.keep_alive());
    response_.body() = body_;
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code e, size_t) {
      if (!e && self->response_.keep_alive()) self->Read();
    });
  }

  beast::tcp_stream stream_;
  const std::string& body_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void Accept(tcp::acceptor& acceptor, const std::string& body) {
  acceptor.async_accept([&acceptor, &body](beast::error_code e, tcp::socket socket) {
    if (!e) {
      socket.set_option(tcp::no_delay(true), e);
      std::make_shared<Session>(std::move(socket), body)->Read();
    }
    Accept(acceptor, body);
  });
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long size = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || *end != '\0' || size < 0 || size > 1 << 20) {
    std::fprintf(stderr, "usage: reference_server BODY_BYTES\n");
    return 2;
  }
  const std::string body = MakeBody(static_cast<size_t>(size));
  asio::io_context io(1);
  beast::error_code e;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  if (acceptor.open(at.protocol(), e) || acceptor.bind(at, e) ||
      acceptor.listen(asio::socket_base::max_listen_connections, e)) {
    std::fprintf(stderr, "reference_server: cannot listen on 127.0.0.1: %s\n", e.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "reference_server: listening on http://127.0.0.1:%d\n",
               acceptor.local_endpoint().port());
  Accept(acceptor, body);
  io.run();
  return 0;
}
