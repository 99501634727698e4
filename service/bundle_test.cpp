#include "service/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace tamrix::service
