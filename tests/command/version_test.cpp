// The version is written once, in CMake's project(VERSION); the docs and the
// Node package repeat it by hand, so every place that names the current
// version must name that one. A version bump that misses one fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "plovern_version.h"
#include "support/paths.h"

namespace plovern::test {
namespace {

std::string read_file(const std::string& relative) {
  std::ifstream file(source_dir() + "/" + relative);
  EXPECT_TRUE(file) << relative << " not found";
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Version, DocsAndTheNodePackageNameTheBuiltVersion) {
  const std::string version = "(\\d+\\.\\d+\\.\\d+)";
  const struct {
    const char* file;
    std::string pattern;  // its one group is the version
  } places[] = {
      {"README.md", "plovern-speech-helper " + version},
      {"README.md", R"("helperVersion":")" + version},
      {"docs/protocol.md", R"(Helper version: \*\*)" + version},
      {"docs/protocol.md", "plovern-speech-helper " + version},
      {"docs/protocol.md", R"("helperVersion":")" + version},
      {"docs/protocol.md", R"(`helperVersion` \(`")" + version},
      {"man/plovern-speech-helper.1", "plovern-speech-helper " + version},
      {"man/plovern-speech-helper.1", R"("helperVersion":")" + version},
      {"clients/node/package.json", R"(^  "version": ")" + version},
      {"clients/node/README.md", "plovern-speech-client-" + version + R"(\.tgz)"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(std::string(place.file) + ": " + place.pattern);
    const std::string text = read_file(place.file);
    const std::regex pattern(place.pattern, std::regex::ECMAScript | std::regex::multiline);
    int found = 0;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
         match != std::sregex_iterator(); ++match) {
      EXPECT_EQ((*match)[1].str(), kHelperVersion) << "at: " << match->str();
      ++found;
    }
    EXPECT_GT(found, 0) << "the version is no longer written this way";
  }
}

}  // namespace
}  // namespace plovern::test
