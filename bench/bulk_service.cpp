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

namespace {

// {"LARGE_000001":"abc...",...}: names and values that need no escaping.
std::string MakePlaintext(long count, long value_length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out = "{";
  out.reserve(static_cast<size_t>(count * (value_length + 20)) + 2);
  for (long i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s\"LARGE_%06ld\":\"", i > 1 ? "," : "", i);
    out += name;
    for (long k = 0; k < value_length; ++k) out += kChars[(i + k) % (sizeof kChars - 1)];
    out += '"';
  }
  out += '}';
  return out;
}

bool DecodeKey(const std::string& text, std::array<unsigned char, 32>& key) {
  size_t len = 0;
  const char* end = nullptr;
  return text.size() == 44 &&
         sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == key.size() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: bulk_service COUNT VALUE_LENGTH\n");
    return 2;
  }
  const std::string plaintext = MakePlaintext(std::atol(argv[1]), std::atol(argv[2]));

  std::mutex mutex;
  std::map<std::string, std::array<unsigned char, 32>> keys;
  long next_id = 0;

  httplib::Server http;
  http.set_tcp_nodelay(true);
  http.Post("/api/v1/requests", [&](const httplib::Request& req, httplib::Response& res) {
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
      id = "bulk-" + std::to_string(++next_id);
      keys[id] = key;
    }
    res.status = 201;
    res.set_content(R"({"id":")" + id + R"(","verification_uri_complete":"/approve/)" + id +
                        R"(","interval":5,"expires_in":300})",
                    "application/json");
  });
  http.Get(
      R"(/api/v1/requests/([^/]+)/wait)", [&](const httplib::Request& req, httplib::Response& res) {
        std::array<unsigned char, 32> key{};
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = keys.find(req.matches[1]);
          if (it == keys.end()) {
            res.status = 404;
            res.set_content(R"({"error":"request expired or not found"})", "application/json");
            return;
          }
          key = it->second;
          keys.erase(it);
        }
        std::string sealed(plaintext.size() + crypto_box_SEALBYTES, '\0');
        crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        key.data());
        const std::string head = R"({"status":"ready","ciphertext_base64":")";
        std::string out(head);
        const size_t b64 = sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(head.size() + b64);
        sodium_bin2base64(out.data() + head.size(), b64,
                          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();  // the terminating NUL
        out += "\"}";
        res.set_content(std::move(out), "application/json");
      });

  const int port = http.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fprintf(stderr, "bulk_service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::fprintf(stderr, "bulk_service: listening on http://127.0.0.1:%d, plaintext %zu bytes\n",
               port, plaintext.size());
  return http.listen_after_bind() ? 0 : 1;
}
