#pragma once
// A scripted approval service on 127.0.0.1 for tests: answers the create call and a queue of
// wait calls as told, seals "ready" payloads to the public key it received, and records every
// request it saw.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tamrix::test {

class ScriptedService {
 public:
  /// One answer: a status and a body sent as it stands.
  struct Reply {
    Reply(int status_code = 200, std::string text = {})
        : status(status_code), body(std::move(text)) {}
    int status;
    std::string body;
    /// When set, the body is {"status":"ready","ciphertext_base64":<box of this plaintext>}.
    bool seal = false;
    std::string plaintext;
  };
  /// One request as the service received it.
  struct Seen {
    std::string method;
    std::string target;  ///< path and query, as sent
    std::multimap<std::string, std::string> headers;
    std::string body;
  };

  ScriptedService();
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string baseURL() const;

  /// The create answer: status 201 with these fields.
  void SetCreate(int64_t interval, int64_t expires_in, const std::string& id = "req-1",
                 const std::string& location = "/approve/req-1");
  /// The create answer as a raw status and body.
  void SetCreateReply(int status, std::string body);
  /// Queues the answer of the next wait call; when the queue is empty, wait calls are
  /// answered {"status":"pending"} with status 200.
  void QueueWait(Reply reply);
  /// Queues a "ready" answer whose box holds `plaintext`, sealed to the received key.
  void QueueReady(const std::string& plaintext);

  /// Every request so far, in arrival order.
  std::vector<Seen> requests() const;
  /// The number of wait calls so far.
  int waitCalls() const;
  /// The client_pubkey of the last create call.
  std::string clientPubkey() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Reply create_;
  std::deque<Reply> waits_;
  std::vector<Seen> seen_;
  std::string pubkey_;
};

}  // namespace tamrix::test
