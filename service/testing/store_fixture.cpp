#include "service/testing/store_fixture.hpp"

#include <sqlite3.h>

namespace tamrix::test {

std::string SqliteSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string out;
  char* err = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* p, int n, char** values, char**) {
        auto* s = static_cast<std::string*>(p);
        for (int i = 0; i < n; ++i) *s += std::string(i ? "|" : "") + (values[i] ? values[i] : "");
        *s += "\n";
        return 0;
      },
      &out, &err);
  if (err) {
    out += std::string("error: ") + err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

service::StoredCredential Credential(std::string id, std::string approver) {
  service::StoredCredential c;
  c.id = std::move(id);
  c.public_key = std::string("\x30\x59\x30\x13", 4) + "spki";
  c.algorithm = -7;
  c.approver = std::move(approver);
  return c;
}

}  // namespace tamrix::test
