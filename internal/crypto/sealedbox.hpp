#pragma once
// The per-run X25519 key pair, the opening of the sealed box the service delivers, and the
// service's sealing of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/crypto/varset_json.hpp"
#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::crypto {

/// Starts libsodium. Each program calls it once at its start, before anything else here (the
/// guarded allocator needs it); this module and the service's libraries assume it.
[[nodiscard]] Error StartSodium();

/// Bytes that are zeroed when they go (decrypted plaintext), in memory kept out of swap and
/// core dumps where the system allows it.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  friend class Keypair;  // opens a box in place and trims the buffer to the plaintext
  void release() noexcept;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t locked_ = 0;  // the pages' length when they come from the heap, 0 when guarded
};

/// The run's key pair. The private key lives in guarded memory that is zeroed when the key
/// pair goes; it is never printed, logged, sent or written. Move-only.
class Keypair {
 public:
  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();

  /// The 32-byte X25519 public key.
  const std::array<unsigned char, 32>& PublicKey() const { return public_key_; }
  /// The public key in standard base64 with padding: 44 characters.
  std::string PublicKeyBase64() const;
  /// Opens a base64 sealed box addressed to this key pair.
  Result<SecretBytes> DecryptSealedBox(std::string_view ciphertext_base64) const;
  /// Opens a sealed box and decodes the JSON object inside into `target`.
  [[nodiscard]] Error DecryptSealedBoxJSON(std::string_view ciphertext_base64,
                                           VariableSet& target) const;

 private:
  friend Result<Keypair> GenerateKeypair(const std::function<Error(unsigned char*, size_t)>&);
  friend struct KeypairTestAccess;
  Keypair();
  std::array<unsigned char, 32> public_key_{};
  unsigned char* private_key_ = nullptr;  // 32 bytes of guarded memory
};

/// Decodes an opened box's JSON object into `target` ("parse JSON: ..." on failure).
[[nodiscard]] Error DecodePlaintextJSON(const SecretBytes& plaintext, VariableSet& target);

/// Reads `size` bytes from the operating system's random source into `out`.
Error SystemRandom(unsigned char* out, size_t size);

/// Makes a fresh key pair from the random source (the system's by default).
Result<Keypair> GenerateKeypair(
    const std::function<Error(unsigned char*, size_t)>& random = SystemRandom);

/// Seals `plaintext` to `public_key` (an anonymous X25519 sealed box) and gives it in standard
/// base64 with padding, as the wait call delivers it. Refuses the small-order keys.
Result<std::string> SealBase64(std::string_view plaintext,
                               const std::array<unsigned char, 32>& public_key);

/// Encodes `members` as EncodeVariableSetJSON does and seals them to `public_key`; the
/// plaintext is wiped before this returns.
Result<std::string> SealVariableSet(std::span<const Member> members,
                                    const std::array<unsigned char, 32>& public_key);

}  // namespace tamrix::crypto
