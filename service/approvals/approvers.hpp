#pragma once
// Who may approve: the approvers, their passkeys and pending enrollments as the approvals layer
// reads them, and the port it reads them through. The data directory's store implements the
// port; the approvals layer calls it only from its worker thread, never from the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/audit.hpp"

namespace tamrix::service {

/// How long an enrollment link stays valid.
inline constexpr std::chrono::minutes kEnrollmentLifetime{15};

/// An approver and what it may approve.
struct Approver {
  std::string name;
  bool all_bundles = false;
  std::vector<std::string> bundles;  ///< sorted; empty when all_bundles
  size_t passkeys = 0;
  std::string created;
  std::string last_used;  ///< empty when never
};

/// A stored passkey.
struct StoredCredential {
  std::string id;          ///< raw credential id bytes
  std::string public_key;  ///< SPKI DER
  int64_t algorithm = 0;   ///< COSE algorithm number
  uint32_t sign_count = 0;
  std::string approver;  ///< the approver's name
  std::string created;
  std::string last_used;  ///< empty when never
};

/// A pending enrollment, as invite made it.
struct Enrollment {
  std::string approver;
  bool all_bundles = false;
  std::vector<std::string> bundles;
  std::string expires;
};

/// The calls the approvals layer makes on the approvers' store. Each may block on a disk or a
/// database; they may be made from any one thread at a time.
class ApproverStore {
 public:
  virtual ~ApproverStore() = default;
  /// True when approvals need a passkey (see Store::PasskeysOn).
  virtual Result<bool> PasskeysOn() = 0;
  /// Every approver with the bundles it may approve.
  virtual Result<std::vector<Approver>> ListApprovers() = 0;
  /// Every passkey with its approver's name, public key and sign count.
  virtual Result<std::vector<StoredCredential>> ListCredentials() = 0;
  /// Records a use; refuses a sign count that does not go up (0 after 0 is fine).
  virtual Error UpdateSignCount(std::string_view id, uint32_t sign_count,
                                std::chrono::system_clock::time_point now) = 0;
  /// The enrollment behind `token` when it is unused and unexpired.
  virtual Result<Enrollment> FindEnrollment(std::string_view token,
                                            std::chrono::system_clock::time_point now) = 0;
  /// Spends the token and stores the credential, with `record` as an audit row in the same
  /// transaction when given.
  virtual Result<Enrollment> CompleteEnrollment(std::string_view token,
                                                const StoredCredential& credential,
                                                std::chrono::system_clock::time_point now,
                                                const AuditEvent* record = nullptr) = 0;
  /// False after a failed write until a write succeeds again.
  virtual bool Writable() = 0;
};

}  // namespace tamrix::service
