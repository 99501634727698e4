#pragma once
// Bundles: the variables of one .env file each, served under the file's stem.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::service {

/// One .env file's variables. Values are wiped when the bundle goes.
struct Bundle {
  std::string name;                ///< the file's stem
  std::string id;                  ///< BundleId(name): the same on every start
  std::filesystem::path path;      ///< as given on the command line
  std::vector<std::string> names;  ///< in file order
  VariableSet values;
  /// Set when users other than the owner and its group may read or change the file: what is
  /// wrong and the chmod that fixes it.
  std::string warning;
};

/// The bundle id for a name: the first 16 bytes of SHA-256(name) in hex. Derived from
/// the name alone, so it stays put across restarts and when the file moves.
std::string BundleId(std::string_view name);

/// Reads one .env file into a bundle. Errors start with the path; a file that others may use
/// is read, with a warning.
Result<Bundle> LoadBundle(const std::filesystem::path& path);

/// The files to serve: each path as given, except that a directory stands for its *.env
/// files, sorted by name. A directory without one adds nothing: a freshly installed service
/// starts before anyone has put a bundle there.
Result<std::vector<std::filesystem::path>> ExpandBundlePaths(
    const std::vector<std::filesystem::path>& paths);

/// Reads every file (directories as ExpandBundlePaths does); refuses two files with the same
/// stem. The first is the default bundle.
Result<std::vector<Bundle>> LoadBundles(const std::vector<std::filesystem::path>& paths);

/// The bundle whose id, or else whose name, is `key`; the first one for an empty key; null
/// when none matches.
const Bundle* ResolveBundle(const std::vector<Bundle>& bundles, std::string_view key);

}  // namespace tamrix::service
