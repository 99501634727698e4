#pragma once
// What the service tells Prometheus: the audit's events counted as they pass, and the
// families read at scrape time from the server, the routes, the store and TLS.

#include <string>
#include <string_view>
#include <vector>

#include "service/approvals/audit.hpp"
#include "service/metrics/metrics.hpp"

namespace tamrix::service {

/// The refusal reasons the routes give; any other counts as "other", so that outside text
/// never makes a label.
const std::vector<std::string>& KnownRefusalReasons();

/// Passes every event on to another sink, counting it by kind and a refusal by reason. A
/// decision counts once it is committed. A "repeated" row, which stands for refusals not
/// recorded one by one, counts as the refusals it sums up.
class CountingAuditSink final : public AuditSink {
 public:
  /// `inner` must outlive the sink; so must `registry`, where the counters are made.
  CountingAuditSink(AuditSink& inner, metrics::Registry& registry);

  void Record(AuditEvent event) override;
  void Commit(AuditEvent event, std::function<void(Error)> done) override;
  bool Writable() override { return inner_.Writable(); }
  void Written(const AuditEvent& event) override {
    Count(event);
    inner_.Written(event);
  }
  AuditSink* Writer() override { return inner_.Writer(); }

 private:
  void Count(const AuditEvent& event);

  AuditSink& inner_;
  metrics::Family& events_;
  metrics::Family& refusals_;
};

/// The service's version, as --version would print it.
std::string_view ServiceVersion();

/// When the process started (its static initialisation), in Unix time.
double ProcessStartSeconds();

}  // namespace tamrix::service
