#include "service/bundles/bundle.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "internal/file.hpp"
#include "internal/shell_word.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileSize = 1 << 20;
// Room for the armor of a 1 MiB bundle (base64, line ends) and age's framing.
constexpr size_t kMaxAgeFileSize = 2 << 20;

// Reads the whole file into locked memory, so that the only copy of its bytes is the one
// returned, which is wiped when it goes. `mode`, when given, gets the file's mode.
Result<crypto::SecretBytes> ReadSecretFile(const fs::path& path, size_t max_size,
                                           mode_t* mode = nullptr) {
  crypto::SecretBytes data;
  Error err = ReadCappedFileInto(
      path, max_size,
      [&data](size_t size) -> char* {
        try {
          data = crypto::SecretBytes(size);
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
        return reinterpret_cast<char*>(data.data());
      },
      mode);
  if (err) return err;
  return data;
}

// A warning, not a refusal: the values may have been in reach of others for long already, and
// a packaged service reads its bundles through a group (0640).
std::string AccessWarning(const fs::path& path, mode_t mode) {
  if ((mode & (S_IROTH | S_IWOTH)) == 0) return "";
  const char* how = (mode & S_IROTH) ? "readable by others: any user of this machine can read"
                                     : "writable by others: any user of this machine can change";
  return "bundle file " + path.string() + " is " + how + " its values; run: chmod o-rwx " +
         ShellWord(path.string());
}

// As ssh treats a key file, and the store its data directory: any access for group or others
// is refused, with the fix.
Error CheckPrivate(const fs::path& path, mode_t mode) {
  if ((mode & 077) == 0) return Error();
  const char* how = (mode & 044) ? "readable" : (mode & 022) ? "writable" : "accessible";
  return Error("age identity " + path.string() + " is " + how +
               " by group or others; run: chmod 600 " + ShellWord(path.string()));
}

fs::path WithoutTrailingSlash(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return !n.has_filename() && n.has_parent_path() ? n.parent_path() : n;
}

}  // namespace

std::string BundleId(std::string_view name) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  char hex[2 * 16 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, 16);
  return hex;
}

bool IsAgeFile(const fs::path& path) { return path.extension() == ".age"; }

std::string BundleName(const fs::path& path) {
  return (IsAgeFile(path) ? path.stem() : path).stem().string();
}

Result<std::optional<AgeKeys>> LoadAgeIdentities(const fs::path& flag,
                                                 std::string_view credentials_directory) {
  fs::path path = flag;
  bool credential = false;
  if (!credentials_directory.empty()) {
    const fs::path dir = WithoutTrailingSlash(fs::path(credentials_directory));
    if (path.empty()) {
      std::error_code ec;
      if (fs::exists(dir / kAgeIdentityCredential, ec)) path = dir / kAgeIdentityCredential;
    }
    credential = !path.empty() && WithoutTrailingSlash(path).parent_path() == dir;
  }
  if (path.empty()) return std::optional<AgeKeys>();

  mode_t mode = 0;
  Result<crypto::SecretBytes> text = ReadSecretFile(path, kMaxFileSize, &mode);
  if (!text) return Error::Wrap("age identity " + path.string(), text.take_error());
  // systemd makes a credential readable by the service's user alone, often through an ACL,
  // which shows in the group bits; its directory is the service's own.
  if (!credential) {
    if (Error err = CheckPrivate(path, mode)) return err;
  }
  Result<AgeIdentities> ids = ParseAgeIdentities(text->view(), path.string());
  if (!ids) return ids.take_error();
  return std::optional<AgeKeys>(AgeKeys{path, std::move(ids).value()});
}

Result<Bundle> LoadBundle(const fs::path& path, const AgeIdentities* identities) {
  const bool encrypted = IsAgeFile(path);
  if (encrypted && identities == nullptr) {
    return Error(path.string() +
                 ": encrypted with age, and the service has no identity to open it: give "
                 "--age-identity FILE (or, under systemd, the credential " +
                 std::string(kAgeIdentityCredential) + ")");
  }
  mode_t mode = 0;
  Result<crypto::SecretBytes> text =
      ReadSecretFile(path, encrypted ? kMaxAgeFileSize : kMaxFileSize, &mode);
  if (!text) return Error::Wrap(path.string(), text.take_error());

  Bundle b;
  if (encrypted) {
    size_t matched = 0;
    Result<crypto::SecretBytes> plain = DecryptAge(text->view(), *identities, &matched);
    if (!plain) return Error::Wrap(path.string(), plain.take_error());
    if (plain->size() > kMaxFileSize)
      return Error(path.string() + ": decrypted, it is larger than 1 MiB");
    text = std::move(plain);
    b.recipient = identities->Recipients().at(matched);
  }
  Result<DotEnv> env = ParseDotEnv(text->view());
  if (!env) return Error::Wrap(path.string(), env.take_error());

  b.name = BundleName(path);
  b.id = BundleId(b.name);
  b.path = path;
  b.names = std::move(env->names);
  b.values = std::move(env->values);
  // Others may copy an encrypted file: it holds no value they can read.
  if (!encrypted) b.warning = AccessWarning(path, mode);
  return b;
}

Result<std::vector<fs::path>> ExpandBundlePaths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::vector<fs::path> found;
    fs::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const bool bundle =
          p.extension() == ".env" || (IsAgeFile(p) && p.stem().extension() == ".env");
      std::error_code type_ec;
      if (bundle && it->is_regular_file(type_ec)) found.push_back(p);
    }
    if (ec) return Error(path.string() + ": " + errnoReason(ec.value()));
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

Result<std::vector<Bundle>> LoadBundles(const std::vector<fs::path>& given,
                                        const AgeIdentities* identities) {
  Result<std::vector<fs::path>> paths = ExpandBundlePaths(given);
  if (!paths) return paths.take_error();
  std::vector<Bundle> bundles;
  bundles.reserve(paths->size());
  for (const auto& path : *paths) {
    for (const auto& other : bundles) {
      if (other.name == BundleName(path)) {
        return Error("two bundles named \"" + other.name + "\": " + other.path.string() + " and " +
                     path.string());
      }
    }
    Result<Bundle> b = LoadBundle(path, identities);
    if (!b) return b.take_error();
    bundles.push_back(std::move(b.value()));
  }
  return bundles;
}

const Bundle* ResolveBundle(const std::vector<Bundle>& bundles, std::string_view key) {
  if (bundles.empty()) return nullptr;
  if (key.empty()) return &bundles.front();
  for (const auto& b : bundles)
    if (b.id == key) return &b;
  for (const auto& b : bundles)
    if (b.name == key) return &b;
  return nullptr;
}

}  // namespace tamrix::service
