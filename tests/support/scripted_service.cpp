#include "tests/support/scripted_service.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/api/protocol.hpp"

namespace tamrix::test {

namespace protocol = api::protocol;

ScriptedService::ScriptedService() : server_(std::make_unique<httplib::Server>()) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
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
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    const std::string key(protocol::kClientPubkey);
    if (j.is_object() && j.contains(key) && j[key].is_string()) pubkey_ = j[key].get<std::string>();
    answer(create_, res);
  });
  server_->Get(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    Reply r{200, nlohmann::json{{protocol::kStatus, protocol::kPending}}.dump()};
    if (!waits_.empty()) {
      r = waits_.front();
      waits_.pop_front();
    }
    if (r.seal) {
      nlohmann::json body = {{protocol::kStatus, protocol::kReady},
                             {protocol::kCiphertextBase64, Seal(pubkey_, r.plaintext)}};
      r.body = body.dump();
    }
    answer(r, res);
  });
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
  for (const auto& s : seen_) n += s.method == "GET";
  return n;
}

std::string ScriptedService::clientPubkey() const {
  std::lock_guard lock(mu_);
  return pubkey_;
}

std::string ScriptedService::Seal(const std::string& pubkey_base64, const std::string& plaintext) {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  size_t pk_len = 0;
  if (sodium_base642bin(pk, sizeof pk, pubkey_base64.data(), pubkey_base64.size(), nullptr, &pk_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      pk_len != sizeof pk) {
    throw std::runtime_error("bad public key: " + pubkey_base64);
  }
  std::string box(plaintext.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                  reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), pk);
  std::string b64(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(box.data()),
                    box.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return b64;
}

}  // namespace tamrix::test
