// A benchmark-only approval service for payloads larger than tamrix-service accepts (it caps
// a bundle file at 1 MiB): every request is ready at its first wait call, with COUNT generated
// variables sealed to the request's key. Listens on 127.0.0.1 only.
//
//   bulk_service COUNT VALUE_LENGTH
//
// Prints "bulk_service: listening on http://127.0.0.1:PORT, plaintext BYTES bytes" on
// standard error, then serves until killed.

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/protocol.hpp"
#include "internal/crypto/sealedbox.hpp"

namespace {

namespace protocol = tamrix::api::protocol;

// {"LARGE_000001":"abc...",...}, encoded as the service encodes a bundle's variables.
std::string MakePlaintext(long count, long value_length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::pair<std::string, std::string>> vars;
  for (long i = 1; i <= count; ++i) {
    char name[32];
    // The %06ld pads the index to six digits, so the 42nd variable is LARGE_000042. Counts above
    // 999999 simply print seven digits, which still fits the 32-byte buffer.
    std::snprintf(name, sizeof name, "LARGE_%06ld", i);
    std::string value;
    // The character index is (i + k) % 62, so each variable's value is the alphabet rotated by one
    // more place. For example, i = 1 gives "bcd...", and i = 2 gives "cde...".
    for (long k = 0; k < value_length; ++k) value += kChars[(i + k) % (sizeof kChars - 1)];
    vars.emplace_back(name, std::move(value));
  }
  std::vector<tamrix::crypto::Member> members(vars.begin(), vars.end());
  // A count of zero or less skips the loop, so the encoded object has no members.
  return tamrix::crypto::EncodeVariableSetJSON(members);
}

bool DecodeKey(const std::string& text, std::array<unsigned char, 32>& key) {
  size_t len = 0;
  const char* end = nullptr;
  // Thirty-two bytes encode to exactly 44 base64 characters, one of them "=" padding. Requiring
  // the decoder's end pointer to reach the end of the text rejects input that contains stray
  // characters after valid base64.
  return text.size() == 44 &&
         sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == key.size() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // A failed sodium_init gets the same usage message and exit code 2 as a wrong argument count.
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: bulk_service COUNT VALUE_LENGTH\n");
    return 2;
  }
  // atol yields 0 for non-numeric text, so bad arguments produce an empty variable set instead of
  // an error. The plaintext is built once and only read by the handlers afterwards.
  const std::string plaintext = MakePlaintext(std::atol(argv[1]), std::atol(argv[2]));

  // The mutex guards both keys and next_id, because the server's handlers may run concurrently.
  std::mutex mutex;
  std::map<std::string, std::array<unsigned char, 32>> keys;
  long next_id = 0;

  httplib::Server http;
  http.set_tcp_nodelay(true);
  http.Post(std::string(protocol::kRequestsPath),
            [&](const httplib::Request& req, httplib::Response& res) {
              // With exceptions disabled, malformed JSON parses to a discarded value, which fails
              // is_object below and gets a 400.
              nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
              std::array<unsigned char, 32> key{};
              if (!body.is_object() || !body.contains("client_pubkey") ||
                  !body["client_pubkey"].is_string() ||
                  !DecodeKey(body["client_pubkey"].get<std::string>(), key)) {
                res.status = 400;
                res.set_content(R"({"error":"bad client_pubkey"})", "application/json");
                return;
              }
              std::string id;
              {
                std::lock_guard<std::mutex> lock(mutex);
                // Ids are bulk-1, bulk-2 and so on. The increment and the insert share one lock,
                // so no two requests get the same id.
                id = "bulk-" + std::to_string(++next_id);
                keys[id] = key;
              }
              res.status = 201;
              res.set_content(R"({"id":")" + id + R"(","verification_uri_complete":")" +
                                  std::string(protocol::kApprovePath) + id +
                                  R"(","interval":5,"expires_in":300})",
                              "application/json");
            });
  http.Get(std::string(protocol::kRequestsPath) + "/([^/]+)" + std::string(protocol::kWaitSuffix),
           [&](const httplib::Request& req, httplib::Response& res) {
             std::array<unsigned char, 32> key{};
             {
               std::lock_guard<std::mutex> lock(mutex);
               // The key is removed on the first wait, so each request is delivered once and any
               // later wait for that id gets a 404.
               auto it = keys.find(req.matches[1]);
               if (it == keys.end()) {
                 res.status = 404;
                 res.set_content(
                     R"({"error":")" + std::string(protocol::kNotFoundMessage) + R"("})",
                     "application/json");
                 return;
               }
               key = it->second;
               keys.erase(it);
             }
             // Sealing happens after the lock is released, so concurrent waits do not queue behind
             // each other's encryption.
             tamrix::Result<std::string> sealed = tamrix::crypto::SealBase64(plaintext, key);
             if (!sealed) {
               res.status = 400;
               res.set_content(R"({"error":"bad client_pubkey"})", "application/json");
               return;
             }
             // Base64 output contains no quote or backslash, so it is spliced into the JSON
             // without escaping.
             std::string out = R"({"status":"ready","ciphertext_base64":")";
             out += *sealed;
             out += "\"}";
             res.set_content(std::move(out), "application/json");
           });

  // Binding to a free port returns that port, or a negative value on failure.
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fprintf(stderr, "bulk_service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::fprintf(stderr, "bulk_service: listening on http://127.0.0.1:%d, plaintext %zu bytes\n",
               port, plaintext.size());
  // This call blocks, serving requests until the server stops.
  return http.listen_after_bind() ? 0 : 1;
}
