/*
 * Runs a cpp-httplib server on a loopback port in a background thread, where any POST is treated
 * as the create call and any GET as a wait call. Both handlers record the request and then read or
 * change the reply state under mu_. The test thread's setters and getters take the same lock, so
 * answers can change while the client runs. The POST handler keeps the body's client public key,
 * and a sealed reply is sealed with that key when a GET is answered.
 */
#include "tests/support/scripted_service.hpp"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/api/protocol.hpp"
#include "tests/support/support.hpp"

namespace tamrix::test {

namespace protocol = api::protocol;

ScriptedService::ScriptedService() : server_(std::make_unique<httplib::Server>()) {
  // Sets the default create answer, so a test that sets none still gets a 201 with interval 1 and
  // expires_in 10.
  SetCreate(1, 10);
  server_->set_tcp_nodelay(true);
  auto record = [this](const httplib::Request& req) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
    s.body = req.body;
    seen_.push_back(std::move(s));
  };
  auto answer = [](const Reply& r, httplib::Response& res) {
    res.status = r.status;
    res.set_content(r.body, "application/json");
  };
  server_->Post(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    // Parsed without exceptions: a body that is not JSON gives a value that is not an object,
    // which leaves the stored key as it was.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    const std::string key(protocol::kClientPubkey);
    if (j.is_object() && j.contains(key) && j[key].is_string()) pubkey_ = j[key].get<std::string>();
    answer(create_, res);
  });
  server_->Get(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    Reply r{200, nlohmann::json{{protocol::kStatus, protocol::kPending}}.dump()};
    // Queued replies are used once each, in queue order; the pending default applies only when the
    // queue is empty.
    if (!waits_.empty()) {
      r = waits_.front();
      waits_.pop_front();
    }
    if (r.seal) {
      // Sealing happens when the wait call is answered, using the key from the latest create call,
      // so QueueReady may be called before that create call arrives.
      nlohmann::json body = {{protocol::kStatus, protocol::kReady},
                             {protocol::kCiphertextBase64, test::Seal(pubkey_, r.plaintext)}};
      r.body = body.dump();
    }
    answer(r, res);
  });
  // bind_to_any_port picks a free port and listen_after_bind serves it on the thread; the loop
  // below waits at most about one second (500 × 2 ms) for the server to run and does not fail if
  // it is still not running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ScriptedService::~ScriptedService() {
  server_->stop();
  thread_.join();
}

std::string ScriptedService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedService::SetCreate(int64_t interval, int64_t expires_in, const std::string& id,
                                const std::string& location) {
  nlohmann::json body = {{protocol::kId, id},
                         {protocol::kVerificationUriComplete, location},
                         {protocol::kInterval, interval},
                         {protocol::kExpiresIn, expires_in}};
  SetCreateReply(201, body.dump());
}

void ScriptedService::SetCreateReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  create_ = Reply{status, std::move(body)};
}

void ScriptedService::QueueWait(Reply reply) {
  std::lock_guard lock(mu_);
  waits_.push_back(std::move(reply));
}

void ScriptedService::QueueReady(const std::string& plaintext) {
  Reply r;
  r.seal = true;
  r.plaintext = plaintext;
  QueueWait(std::move(r));
}

std::vector<ScriptedService::Seen> ScriptedService::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int ScriptedService::waitCalls() const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Counts GET requests, which the handlers treat as wait calls.
  for (const auto& s : seen_) n += s.method == "GET";
  return n;
}

std::string ScriptedService::clientPubkey() const {
  std::lock_guard lock(mu_);
  return pubkey_;
}

}  // namespace tamrix::test
