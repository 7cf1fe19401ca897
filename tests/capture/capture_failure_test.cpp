// The capture session's failure texts are the ones docs/protocol.md lists for
// `runtime_error`, no more and no fewer: a parent matches on them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "capture/capture_failure.h"
#include "support/paths.h"

namespace plovern::test {
namespace {

TEST(CaptureFailure, TextsAreTheDocumentedRuntimeErrors) {
  std::ifstream protocol(source_dir() + "/docs/protocol.md");
  ASSERT_TRUE(protocol) << "docs/protocol.md not found";
  // A row of the error table: | `runtime_error` | `<text>` | ...
  const std::regex row(R"(^\| `runtime_error` \| `([^`]+)` \|)");
  std::set<std::string> documented;
  for (std::string line; std::getline(protocol, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) {
      documented.insert(match[1]);
    }
  }
  std::set<std::string> table;
  for (const CaptureFailureText& entry : kCaptureFailureTexts) {
    EXPECT_STREQ(capture_failure_text(entry.failure), entry.text);
    EXPECT_STREQ(CaptureError(entry.failure).what(), entry.text);
    table.insert(entry.text);
  }
  EXPECT_EQ(table, documented);
}

}  // namespace
}  // namespace plovern::test
