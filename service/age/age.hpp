#pragma once
// Reading age files (age-encryption.org/v1), binary or ASCII-armored, addressed to X25519
// recipients: the form in which bundles may be kept encrypted at rest.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/sealedbox.hpp"
#include "internal/errors.hpp"

namespace tamrix::service {

/// The X25519 secret keys a service decrypts with, in locked memory wiped when they go.
/// Move-only.
class AgeIdentities {
 public:
  AgeIdentities(AgeIdentities&&) noexcept = default;
  AgeIdentities& operator=(AgeIdentities&&) noexcept = default;
  AgeIdentities(const AgeIdentities&) = delete;
  AgeIdentities& operator=(const AgeIdentities&) = delete;

  /// How many identities there are.
  size_t size() const { return public_keys_.size(); }
  /// The recipient ("age1...") of each identity, in file order: what files are encrypted to.
  std::vector<std::string> Recipients() const;

 private:
  friend Result<AgeIdentities> ParseAgeIdentities(std::string_view, std::string_view);
  friend struct AgeIdentitiesAccess;
  AgeIdentities() = default;
  crypto::SecretBytes secret_keys_;                         // 32 bytes per identity
  std::vector<std::array<unsigned char, 32>> public_keys_;  // X25519(secret, basepoint)
};

/// The identities a service decrypts with (X25519 secret keys), parsed from an identity file:
/// `AGE-SECRET-KEY-1...` lines, with `#` comments and blank lines. Errors start with
/// `file_name` (and the line) and never quote a key.
Result<AgeIdentities> ParseAgeIdentities(std::string_view text, std::string_view file_name);

/// Decrypts an age file (binary or ASCII-armored) into locked, wiped memory. Opens when any
/// identity matches any X25519 recipient of the file; every other outcome is an error that
/// says what is wrong with the file. `matched`, when given, gets the index of the identity that
/// opened it (as in Recipients()).
Result<crypto::SecretBytes> DecryptAge(std::string_view file, const AgeIdentities& identities,
                                       size_t* matched = nullptr);

}  // namespace tamrix::service
