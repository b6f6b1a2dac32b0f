// The README's reference of conf.ini names every key of every section's
// table, with its default and its line, and no key that no table holds.
#include "service/settings/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tarn::service {
namespace {

std::string Row(const KeyReference& k) {
  return fmt::format("| `[{}]` | `{}` | {} | {} |", k.section, k.name, k.default_value, k.doc);
}

std::string Readme() {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsReference, ReadmeNamesEveryKeyWithItsDefault) {
  const std::string readme = Readme();
  ASSERT_FALSE(readme.empty());
  std::set<std::string> rows;
  for (const KeyReference& k : SettingsReference()) {
    const std::string row = Row(k);
    EXPECT_TRUE(rows.insert(row).second) << "named twice: " << row;
    EXPECT_NE(readme.find("\n" + row + "\n"), std::string::npos) << "the README's reference lacks\n" << row;
  }
  // a row for a key that no table holds is a key the service would refuse
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `[")) {
      EXPECT_TRUE(rows.contains(line)) << "no table holds\n" << line;
    }
  }
}

// A key is named once in its section, and each has a default and a line.
TEST(SettingsReference, EveryKeyIsNamedOnceAndDocumented) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const KeyReference& k : SettingsReference()) {
    EXPECT_TRUE(seen.emplace(k.section, k.name).second) << k.section << " " << k.name;
    EXPECT_FALSE(k.default_value.empty()) << k.name;
    EXPECT_FALSE(k.doc.empty()) << k.name;
    EXPECT_EQ(k.doc.find('|'), std::string_view::npos) << "a | would break the README's table: " << k.name;
  }
}

}  // namespace
}  // namespace tarn::service
