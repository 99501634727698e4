#pragma once
// An audit sink in memory for tests and fuzz targets: every event kept, decisions held or
// refused when the test says so.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/approvals/audit.hpp"

namespace tamrix::service::test {

// Every event, kept. Decisions are committed at once, unless the test holds them (to see
// what happens meanwhile) or has made the sink unwritable (then they are refused).
class MemorySink : public AuditSink {
 public:
  void Record(AuditEvent event) override { events.push_back(std::move(event)); }
  void Commit(AuditEvent event, std::function<void(Error)> done) override {
    if (!writable) return done(Error("database or disk is full"));
    held.emplace_back(std::move(event), std::move(done));
    if (!hold) Release();
  }
  bool Writable() override { return writable; }
  // Commits the held decisions.
  void Release() {
    auto list = std::move(held);
    held.clear();
    for (auto& [event, done] : list) {
      events.push_back(std::move(event));
      done(Error());
    }
  }
  bool writable = true;
  bool hold = false;
  std::vector<std::pair<AuditEvent, std::function<void(Error)>>> held;
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(EventName(e.kind));
    return out;
  }
  std::vector<AuditEvent> events;
};

}  // namespace tamrix::service::test
