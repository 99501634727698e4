#pragma once
// Bundles: the variables of one .env file each, served under the file's name; a file may be
// age-encrypted to the service (NAME.env.age), and is then opened with its identities at start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/age/age.hpp"
#include "service/bundles/secret_variables.hpp"

namespace tamrix::service {

/// One .env file's variables. Values are in locked memory, wiped when the bundle goes.
struct Bundle {
  std::string name;                ///< BundleName(path)
  std::string id;                  ///< BundleId(name): the same on every start
  std::filesystem::path path;      ///< as given on the command line
  std::vector<std::string> names;  ///< in file order
  SecretVariables values;
  std::string recipient;  ///< an age file's: the service's recipient that opened it; else empty
  /// Set when users other than the owner and its group may read or change a plain file: what
  /// is wrong and the chmod that fixes it.
  std::string warning;
};

/// The bundle id for a name: the first 16 bytes of SHA-256(name) in hex. Derived from
/// the name alone, so it stays put across restarts and when the file moves.
std::string BundleId(std::string_view name);

/// The name a file is served under: its file name without ".age" and then without its
/// extension, so that prod.env and prod.env.age are both "prod".
std::string BundleName(const std::filesystem::path& path);

/// True for a file that is read as age-encrypted: its name ends in ".age".
bool IsAgeFile(const std::filesystem::path& path);

/// The systemd credential ($CREDENTIALS_DIRECTORY/age-identity) the identities may come from.
inline constexpr std::string_view kAgeIdentityCredential = "age-identity";

/// The service's age identities and the file they were read from.
struct AgeKeys {
  std::filesystem::path path;
  AgeIdentities identities;
};

/// The identities to open encrypted bundles with: from `flag` (--age-identity) when given, else
/// from the credential kAgeIdentityCredential in `credentials_directory` when that file exists;
/// nullopt when neither. A file that group or others may access is refused with the chmod to
/// run, except systemd's own credential. Errors name the file.
Result<std::optional<AgeKeys>> LoadAgeIdentities(const std::filesystem::path& flag,
                                                 std::string_view credentials_directory);

/// Reads one .env file into a bundle, decrypting an age file with `identities` (null: none
/// given, and an age file is an error that names the flag). Errors start with the path; a
/// plain file that others may use is read, with a warning.
Result<Bundle> LoadBundle(const std::filesystem::path& path,
                          const AgeIdentities* identities = nullptr);

/// The files to serve: each path as given, except that a directory stands for its *.env and
/// *.env.age files, sorted by name. A directory without one adds nothing: a freshly installed
/// service starts before anyone has put a bundle there.
Result<std::vector<std::filesystem::path>> ExpandBundlePaths(
    const std::vector<std::filesystem::path>& paths);

/// Reads every file (directories as ExpandBundlePaths does); refuses two files with the same
/// name, prod.env beside prod.env.age among them. The first is the default bundle.
Result<std::vector<Bundle>> LoadBundles(const std::vector<std::filesystem::path>& paths,
                                        const AgeIdentities* identities = nullptr);

/// The bundle whose id, or else whose name, is `key`; the first one for an empty key; null
/// when none matches.
const Bundle* ResolveBundle(const std::vector<Bundle>& bundles, std::string_view key);

}  // namespace tamrix::service
