#include "service/bundles/bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Names(const std::vector<Bundle>& bundles) {
  std::vector<std::string> out;
  for (const auto& b : bundles) out.push_back(b.name);
  return out;
}

TEST(BundleDirectory, ServesEachEnvFileSortedByNameAndNothingElse) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "bundles";
  fs::create_directory(dir);
  tmp.Write("bundles/web.env", "W=1");
  tmp.Write("bundles/api.env", "A=1\nB=2");
  tmp.Write("bundles/README.txt", "not a bundle");
  tmp.Write("bundles/api.env.bak", "OLD=1");
  fs::create_directory(dir / "nested.env");  // a directory, not a file
  const fs::path extra = tmp.Write("extra.env", "E=1");

  Result<std::vector<Bundle>> bundles = LoadBundles({extra, dir});
  ASSERT_TRUE(bundles) << bundles.error().message();
  EXPECT_EQ(Names(*bundles), (std::vector<std::string>{"extra", "api", "web"}));
  EXPECT_EQ((*bundles)[1].path, dir / "api.env");
  EXPECT_EQ((*bundles)[1].names, (std::vector<std::string>{"A", "B"}));
}

TEST(BundleDirectory, AnEmptyDirectoryAddsNothingButAMissingPathIsAnError) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "empty");
  tmp.Write("empty/notes.txt", "");
  Result<std::vector<Bundle>> none = LoadBundles({tmp.path() / "empty"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  const fs::path one = tmp.Write("one.env", "A=1");
  Result<std::vector<Bundle>> beside = LoadBundles({tmp.path() / "empty", one});
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(Names(*beside), (std::vector<std::string>{"one"}));

  // A path that is not there, whether meant as a file or as a directory, is still refused.
  for (const fs::path& missing : {tmp.path() / "gone.env", tmp.path() / "gone/"}) {
    Result<std::vector<Bundle>> r = LoadBundles({tmp.path() / "empty", missing});
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().message(), missing.string() + ": no such file or directory");
  }
}

TEST(BundleDirectory, RefusesAStemTwice) {
  test::TempDir tmp;

  fs::create_directory(tmp.path() / "d");
  const fs::path inside = tmp.Write("d/app.env", "A=1");
  const fs::path outside = tmp.Write("app.env", "A=2");
  Result<std::vector<Bundle>> twice = LoadBundles({tmp.path() / "d", outside});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "two bundles named \"app\": " + inside.string() + " and " + outside.string());
}

TEST(BundleDirectory, AFileInsideThatCannotBeReadIsNamed) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "d");
  const fs::path bad = tmp.Write("d/bad.env", "not a line");
  Result<std::vector<Bundle>> bundles = LoadBundles({tmp.path() / "d"});
  ASSERT_FALSE(bundles);
  EXPECT_EQ(bundles.error().message().rfind(bad.string() + ": ", 0), 0u)
      << bundles.error().message();
}

TEST(BundleFile, OthersThatMayReadOrChangeItGetAWarningWithTheChmod) {
  test::TempDir tmp;
  struct Case {
    mode_t mode;
    const char* how;  // null: no warning
  };
  for (const Case& c : std::vector<Case>{{0600, nullptr},
                                         {0640, nullptr},
                                         {0601, nullptr},
                                         {0644,
                                          "readable by others: any user of this machine can "
                                          "read its values"},
                                         {0602,
                                          "writable by others: any user of this machine can "
                                          "change its values"}}) {
    SCOPED_TRACE(c.mode);
    const fs::path file = tmp.Write("my app.env", "A=1\n");
    fs::permissions(file, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
    Result<Bundle> b = LoadBundle(file);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->warning, c.how ? "bundle file " + file.string() + " is " + c.how +
                                      "; run: chmod o-rwx '" + file.string() + "'"
                                : "");
  }
}

// ---- age-encrypted bundles, made by Debian's age -------------------------------------------

struct Key {
  std::string identity;  // what age-keygen writes, comments and all
  std::string recipient;
};

class AgeBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "age-keygen"}) {
      if (test::HaveProgram(program)) continue;
      if (test::InCI()) FAIL() << program << " is not installed (Debian package age)";
      GTEST_SKIP() << program << " is not installed (Debian package age): no peer to test with";
    }
    for (Key* key : {&first_, &second_, &stranger_}) *key = KeyGen();
  }

  static Key KeyGen() {
    test::RunResult r = test::Run({"age-keygen"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("# public key: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no public key in: " << r.out;
      return {};
    }
    const size_t from = at + 14;
    return {r.out, r.out.substr(from, r.out.find('\n', from) - from)};
  }

  static std::string Encrypt(const std::string& plaintext, const std::string& to,
                             bool armor = false) {
    std::vector<std::string> argv = {"age", "-r", to};
    if (armor) argv.push_back("-a");
    test::RunOptions options;
    options.input = plaintext;
    test::RunResult r = test::Run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // An identity file of the service's two keys, private to its owner.
  fs::path IdentityFile(const std::string& name = "service.key") const {
    const fs::path p = tmp_.Write(name, first_.identity + "\n" + second_.identity);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

  AgeIdentities Identities() const {
    Result<std::optional<AgeKeys>> keys = LoadAgeIdentities(IdentityFile(), "");
    if (!keys || !*keys) {
      ADD_FAILURE() << (keys ? "no identities" : keys.error().message());
      return ParseAgeIdentities(stranger_.identity, "stranger").value();
    }
    return std::move((*keys)->identities);
  }

  test::TempDir tmp_;
  Key first_, second_, stranger_;
};

TEST_F(AgeBundles, ADirectoryServesPlainAndEncryptedFilesAlike) {
  fs::create_directory(tmp_.path() / "d");
  const fs::path api = tmp_.Write("d/api.env", "A=plain");
  const fs::path prod =
      tmp_.Write("d/prod.env.age", Encrypt("DB=\"pw 1\"\nTOKEN=t-2\n", first_.recipient));
  for (const fs::path& p : {api, prod})
    fs::permissions(p, static_cast<fs::perms>(0644), fs::perm_options::replace);
  const fs::path web =
      tmp_.Write("d/web.env.age", Encrypt("W=armored\r\n", second_.recipient, /*armor=*/true));
  tmp_.Write("d/notes.age", Encrypt("N=1", first_.recipient));  // not NAME.env.age
  const AgeIdentities ids = Identities();

  Result<std::vector<Bundle>> bundles = LoadBundles({tmp_.path() / "d"}, &ids);
  ASSERT_TRUE(bundles) << bundles.error().message();
  ASSERT_EQ(Names(*bundles), (std::vector<std::string>{"api", "prod", "web"}));
  const Bundle& p = (*bundles)[1];
  EXPECT_EQ(p.path, prod);
  EXPECT_EQ(p.id, BundleId("prod"));
  EXPECT_EQ(p.names, (std::vector<std::string>{"DB", "TOKEN"}));
  EXPECT_EQ(p.values.at("DB"), "pw 1");
  EXPECT_EQ(p.values.at("TOKEN"), "t-2");
  EXPECT_EQ(p.recipient, first_.recipient);
  EXPECT_EQ((*bundles)[2].path, web);
  EXPECT_EQ((*bundles)[2].values.at("W"), "armored");
  EXPECT_EQ((*bundles)[2].recipient, second_.recipient);
  EXPECT_EQ((*bundles)[0].recipient, "");
  // Others may read both: only the plain one holds values they could read.
  EXPECT_EQ(p.warning, "");
  EXPECT_NE((*bundles)[0].warning, "");

  // A file given by name is read by its name too, in a directory or not.
  const fs::path single = tmp_.Write("notes.age", Encrypt("N=1", second_.recipient));
  Result<Bundle> b = LoadBundle(single, &ids);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->name, "notes");
  EXPECT_EQ(b->values.at("N"), "1");
}

TEST_F(AgeBundles, ANamePresentAsBothKindsIsRefusedNamingBothFiles) {
  fs::create_directory(tmp_.path() / "d");
  const fs::path plain = tmp_.Write("d/prod.env", "A=1");
  const fs::path sealed = tmp_.Write("d/prod.env.age", Encrypt("A=2", first_.recipient));
  const AgeIdentities ids = Identities();
  Result<std::vector<Bundle>> bundles = LoadBundles({tmp_.path() / "d"}, &ids);
  ASSERT_FALSE(bundles);
  EXPECT_EQ(bundles.error().message(),
            "two bundles named \"prod\": " + plain.string() + " and " + sealed.string());
}

TEST_F(AgeBundles, AnEncryptedBundleWithoutIdentitiesSaysWhichFlagToGive) {
  const fs::path sealed = tmp_.Write("prod.env.age", Encrypt("A=2", first_.recipient));
  Result<std::vector<Bundle>> bundles = LoadBundles({sealed});
  ASSERT_FALSE(bundles);
  EXPECT_THAT(bundles.error().message(), StartsWith(sealed.string() + ": "));
  EXPECT_THAT(bundles.error().message(), HasSubstr("give --age-identity FILE"));
}

TEST_F(AgeBundles, EveryFailureToOpenNamesTheFile) {
  const std::string binary = Encrypt("SECRET=s3cr3t-value\n", first_.recipient);
  const std::string armored = Encrypt("SECRET=s3cr3t-value\n", first_.recipient, true);
  auto changed = [](std::string s, size_t at) {
    s.at(at) = static_cast<char>(s.at(at) ^ 0x01);
    return s;
  };
  const size_t mac = binary.find("\n--- ") + 6;  // the MAC's first character
  struct Case {
    const char* what;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"encrypted to someone else", Encrypt("A=1", stranger_.recipient),
       "no identity matches the file's recipients"},
      {"the header altered",
       [&] {
         std::string s = binary;
         s[mac] = s[mac] == 'A' ? 'B' : 'A';
         return s;
       }(),
       "the header's MAC does not verify"},
      {"a payload byte flipped", changed(binary, binary.size() - 1), "fails authentication"},
      {"armor cut short", armored.substr(0, armored.size() / 2), "malformed armor"},
      {"an unknown version", "age-encryption.org/v2\n" + binary.substr(binary.find('\n') + 1),
       "unknown version line"},
      {"larger than a bundle may be", Encrypt(std::string((1 << 20) + 1, 'x'), first_.recipient),
       "decrypted, it is larger than 1 MiB"},
  };
  const AgeIdentities ids = Identities();
  for (const Case& c : cases) {
    const fs::path file = tmp_.Write("bad.env.age", c.file);
    Result<Bundle> b = LoadBundle(file, &ids);
    ASSERT_FALSE(b) << c.what;
    EXPECT_THAT(b.error().message(), StartsWith(file.string() + ": ")) << c.what;
    EXPECT_THAT(b.error().message(), HasSubstr(c.want)) << c.what;
    EXPECT_THAT(b.error().message(), ::testing::Not(HasSubstr("s3cr3t"))) << c.what;
  }
}

TEST_F(AgeBundles, AnIdentityFileOthersMayReachIsRefusedWithTheFix) {
  const fs::path key = IdentityFile("my key");
  struct Case {
    fs::perms mode;
    std::string how;  // empty: accepted
  };
  using P = fs::perms;
  const Case cases[] = {
      {P::owner_read | P::owner_write, ""},
      {P::owner_read, ""},
      {P::owner_read | P::owner_write | P::group_read, "readable"},
      {P::owner_read | P::others_read, "readable"},
      {P::owner_read | P::group_write, "writable"},
      {P::owner_read | P::others_exec, "accessible"},
  };
  for (const Case& c : cases) {
    fs::permissions(key, c.mode);
    Result<std::optional<AgeKeys>> keys = LoadAgeIdentities(key, "");
    if (c.how.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      ASSERT_TRUE(*keys);
      EXPECT_EQ((*keys)->path, key);
      EXPECT_EQ((*keys)->identities.Recipients(),
                (std::vector<std::string>{first_.recipient, second_.recipient}));
      continue;
    }
    ASSERT_FALSE(keys) << static_cast<int>(c.mode);
    EXPECT_EQ(keys.error().message(), "age identity " + key.string() + " is " + c.how +
                                          " by group or others; run: chmod 600 '" + key.string() +
                                          "'");
  }
  const fs::path missing = tmp_.path() / "missing.key";
  Result<std::optional<AgeKeys>> none = LoadAgeIdentities(missing, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "age identity " + missing.string() + ": no such file or directory");
}

TEST_F(AgeBundles, TheSystemdCredentialServesWhenNoFlagIsGiven) {
  const fs::path creds = tmp_.path() / "credentials";
  fs::create_directory(creds);
  // Nothing given, nothing there: no identities, and no error.
  Result<std::optional<AgeKeys>> none = LoadAgeIdentities({}, creds.string());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  none = LoadAgeIdentities({}, "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // systemd's credential may show group bits (an ACL for the service's user): taken as it is,
  // with a trailing slash on the directory or not.
  const fs::path cred =
      tmp_.Write("credentials/" + std::string(kAgeIdentityCredential), second_.identity);
  fs::permissions(cred, fs::perms::owner_read | fs::perms::group_read);
  for (const std::string& dir : {creds.string(), creds.string() + "/"}) {
    Result<std::optional<AgeKeys>> keys = LoadAgeIdentities({}, dir);
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_TRUE(*keys);
    EXPECT_EQ((*keys)->path, cred);
    EXPECT_EQ((*keys)->identities.Recipients(), (std::vector<std::string>{second_.recipient}));
  }

  // The flag wins over the credential, and is checked as any file is.
  const fs::path flag = IdentityFile();
  Result<std::optional<AgeKeys>> keys = LoadAgeIdentities(flag, creds.string());
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ((*keys)->path, flag);
  EXPECT_EQ((*keys)->identities.size(), 2u);
  fs::permissions(flag, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(LoadAgeIdentities(flag, creds.string()));
}

}  // namespace
}  // namespace tamrix::service
