#pragma once
// Test support for the store: a database file read and written as another program would, and
// the records the store's tests put in.

#include <filesystem>
#include <string>

#include "service/store/store.hpp"

namespace tamrix::test {

/// Runs `sql` on the SQLite file directly, as another program would; the rows as "a|b\n",
/// an error as "error: ...".
std::string SqliteSql(const std::filesystem::path& file, const std::string& sql);

/// A passkey credential with `id` for `approver`, its key bytes a stand-in.
service::StoredCredential Credential(std::string id, std::string approver = "");

}  // namespace tamrix::test
