#include "internal/varset.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace tamrix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Entries(const VariableSet& vars) {
  Pairs out;
  for (const auto& [name, value] : vars) out.emplace_back(name, value);
  return out;
}

TEST(VariableSet, FinishingSortsOnceAndTheLastEntryForANameWins) {
  struct Case {
    const char* what;
    Pairs added;
    Pairs finished;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"in order", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
      {"reversed", {{"B", "2"}, {"A", "1"}}, {{"A", "1"}, {"B", "2"}}},
      {"a name twice", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {{"A", "3"}, {"B", "2"}}},
      {"twice in a row", {{"A", "1"}, {"A", ""}}, {{"A", ""}}},
      {"three times, apart",
       {{"X", "1"}, {"0123456789", "a"}, {"X", "2"}, {"01234567", "b"}, {"X", "3"}},
       {{"01234567", "b"}, {"0123456789", "a"}, {"X", "3"}}},
      {"empty name and value", {{"B", ""}, {"", "e"}}, {{"", "e"}, {"B", ""}}},
      {"long values",
       {{"Z", std::string(100000, 'z')}, {"Y", "y"}},
       {{"Y", "y"}, {"Z", std::string(100000, 'z')}}},
  };
  for (const Case& c : cases) {
    VariableSet vars;
    for (const auto& [name, value] : c.added) vars.Add(name, value);
    vars.Finish();
    EXPECT_EQ(Entries(vars), c.finished) << c.what;
    for (const auto& [name, value] : c.finished) {
      ASSERT_NE(vars.find(name), vars.end()) << c.what << ": " << name;
      EXPECT_EQ(vars.at(name), value) << c.what << ": " << name;
    }
    EXPECT_EQ(vars.count("absent"), 0u) << c.what;
    EXPECT_THROW((void)vars.at("absent"), std::out_of_range) << c.what;
  }
}

TEST(VariableSet, CopiesAreIndependentAndMovesLeaveAnEmptySet) {
  VariableSet vars = {{"B", "2"}, {"A", "1"}};
  VariableSet copy = vars;
  vars.Add("C", "3");
  vars.Finish();
  EXPECT_EQ(Entries(copy), (Pairs{{"A", "1"}, {"B", "2"}}));
  copy = vars;
  EXPECT_EQ(copy, vars);

  VariableSet moved = std::move(vars);
  EXPECT_EQ(Entries(moved), (Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
  EXPECT_TRUE(vars.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  vars.Add("D", "4");
  vars.Finish();
  EXPECT_EQ(Entries(vars), (Pairs{{"D", "4"}}));
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tamrix
