#pragma once
// Test support for the routes in-process: calls go straight to Routes::Handle, answers are
// captured from their Reply, and time and timers are fakes that move only when a test says so.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/api/protocol.hpp"
#include "service/testing/fake_loop.hpp"
#include "service/testing/memory_sink.hpp"
#include "service/web/routes.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service::test {

using json = nlohmann::json;
namespace protocol = api::protocol;

// An answer that may not have come yet.
struct Answer {
  std::shared_ptr<std::optional<http::Response>> slot =
      std::make_shared<std::optional<http::Response>>();
  bool sent() const { return slot->has_value(); }
  int status() const { return sent() ? (*slot)->status : 0; }
  const std::string& text() const { return (*slot)->body; }
  json body() const { return sent() ? json::parse(text(), nullptr, false) : json(); }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : (*slot)->headers)
      if (k == name) return v;
    return "";
  }
};

using ::tamrix::test::ClientKey;

struct Opened {
  int status = 0;
  json body;
  std::string id;
  std::string link;  ///< the approval location as created: kApprovePath + token
};

struct PageForm {
  int status = 0;
  std::string html, csrf, cookie;  // cookie as "name=value"
};

class RoutesTest : public ::testing::Test {
 protected:
  void Start(Options options = {}) {
    Bundle b;
    b.name = "app";
    b.id = BundleId("app");
    b.names = {"DB_URL", "TOKEN"};
    b.values = {{"DB_URL", "postgres://pw-db-0001@h/db"}, {"TOKEN", "tok-0002"}};
    bundles_ = {std::move(b)};
    if (!options.log)
      options.log = [this](std::string_view line) { log_ += std::string(line) + "\n"; };
    routes_ = std::make_unique<Routes>(bundles_, options, loop_.clock(), loop_.timers(), &audit_,
                                       approvers_);
  }

  Answer Call(std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string remote = "127.0.0.1") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.remote = std::move(remote);
    Answer a;
    routes_->Handle(std::move(r),
                    http::Reply([slot = a.slot](http::Response res) { *slot = std::move(res); }));
    return a;
  }

  Opened Create(json extra = json::object(), std::string remote = "127.0.0.1",
                std::string path = std::string(protocol::kRequestsPath)) {
    json payload{{"client_pubkey", key_.Base64()}, {"format", "fish"}};
    payload.update(extra);
    Answer a = Call("POST", path, payload.dump(), {}, std::move(remote));
    Opened o;
    o.status = a.status();
    o.body = a.body();
    if (o.status == 201) {
      o.id = o.body["id"];
      o.link = o.body["verification_uri_complete"];
    }
    return o;
  }

  Answer Wait(const std::string& id, const std::string& query = "interval=5",
              const std::string& prefix = "") {
    return Call("GET", prefix + std::string(protocol::kRequestsPath) + "/" + id +
                           std::string(protocol::kWaitSuffix) + "?" + query);
  }

  PageForm Page(const Opened& o, const std::string& prefix = "") {
    Answer a = Call("GET", prefix + o.link);
    PageForm p;
    p.status = a.status();
    p.html = a.text();
    std::smatch m;
    if (std::regex_search(p.html, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")))
      p.csrf = m[1];
    const std::string set_cookie = a.header("Set-Cookie");
    p.cookie = set_cookie.substr(0, set_cookie.find(';'));
    return p;
  }

  Answer Decide(const Opened& o, const std::string& decision, const std::string& prefix = "") {
    PageForm p = Page(o, prefix);
    return Call("POST", prefix + o.link, "csrf=" + p.csrf + "&decision=" + decision,
                {{"Cookie", p.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}});
  }

  FakeLoop loop_;
  MemorySink audit_;
  std::string log_;
  std::vector<Bundle> bundles_;
  std::unique_ptr<Routes> routes_;
  ClientKey key_;
  ApproverStore* approvers_ = nullptr;  ///< set before Start for a service with approvers
};

}  // namespace tamrix::service::test
