// Hostile and heavy input through the real binary: every line gets its one
// answer, the helper keeps going, and end of input still exits cleanly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;

constexpr const char* kHello = R"({"type":"hello"})";
// Replies are compared byte for byte, so this is the compact form with sorted keys that dump()
// writes.
constexpr const char* kHelloReply =
    R"({"helperVersion":"0.3.0","protocolVersion":3,"type":"hello"})";

// Builds the expected refusal by running the same library on the same line, so a library update
// changes both sides together. Only for lines that must fail to parse and whose error text is
// valid UTF-8: dump() throws on anything else.
std::string parse_error_line(const std::string& line) {
  try {
    const json parsed = json::parse(line);
    ADD_FAILURE() << "the library accepted a line of " << line.size() << " bytes";
    return parsed.dump();
  } catch (const json::parse_error& error) {
    return json{{"type", "error"}, {"code", "invalid_command"}, {"message", error.what()}}.dump();
  }
}

// Called once the expected replies have been read: whatever read_rest() still finds is then a
// surplus answer. Stdin is closed first because its end is what lets the helper exit.
void expect_clean_exit(HelperProcess& helper) {
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
  EXPECT_EQ(helper.stderr_text(), "");
}

TEST(BadInput, TenMegabyteLines) {
  const std::string padding(10 * 1024 * 1024, 'a');
  HelperProcess helper;
  ASSERT_TRUE(helper.write_line(R"({"type":"hello","padding":")" + padding + R"("})"));
  EXPECT_EQ(helper.read_line(), kHelloReply);
  // An unterminated string: the error text quotes all of it, still one line.
  const std::string unterminated = R"({"type":")" + padding.substr(0, 1024 * 1024);
  ASSERT_TRUE(helper.write_line(unterminated));
  EXPECT_EQ(helper.read_line(), parse_error_line(unterminated));
  // Balanced, hence valid JSON: the reply must be the one for a non-object, not a parse error.
  // Code that recursed once per level would need 100,000 stack frames here.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(helper.write_line(nested));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"invalid_command","message":"Command must be a JSON object.","type":"error"})");
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloReply);
  expect_clean_exit(helper);
}

TEST(BadInput, BinaryGarbageAndNulBytes) {
  std::mt19937 random(20261214);
  std::string garbage(256 * 1024, '\0');
  for (auto& byte : garbage) {
    byte = static_cast<char>(random() & 0xff);
  }
  garbage += "\n";
  // Runs of NUL bytes, alone and around other bytes.
  garbage += std::string(1000, '\0') + "\n" + std::string("\0{\0\"\0", 5) + "\n";
  std::size_t lines = 0;
  for (char byte : garbage) {
    lines += byte == '\n' ? 1 : 0;
  }
  HelperProcess helper;
  ASSERT_TRUE(helper.write(garbage));
  ASSERT_TRUE(helper.write_line(kHello));
  for (std::size_t i = 0; i < lines; ++i) {
    const auto line = helper.read_line();
    ASSERT_TRUE(line.has_value()) << "line " << i << " of " << lines;
    // Strict parsing: the event must be valid JSON in valid UTF-8.
    const json event = json::parse(*line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << *line;
    EXPECT_EQ(event.value("type", ""), "error") << *line;
    // Only the code is compared: a random line such as a lone digit is valid JSON and gets a
    // different message from a parse error.
    EXPECT_EQ(event.value("code", ""), "invalid_command") << *line;
    EXPECT_FALSE(event.contains("sessionId")) << *line;
  }
  EXPECT_EQ(helper.read_line(), kHelloReply);
  expect_clean_exit(helper);
}

TEST(BadInput, TenThousandCommandsWrittenAtOnceAreAllAnsweredInOrder) {
  std::string input;
  std::vector<std::string> replies;
  // Hellos and refusals alternate, so a reply that is lost, doubled or swapped with its neighbour
  // puts the wrong kind of line in a slot.
  for (int i = 0; i < 10000; ++i) {
    if (i % 2 == 0) {
      input += std::string(kHello) + "\n";
      replies.emplace_back(kHelloReply);
    } else {
      // The error text quotes the number, which shows the order.
      const std::string line = R"({"type":"hello"} )" + std::to_string(i);
      input += line + "\n";
      replies.push_back(parse_error_line(line));
    }
  }
  HelperProcess helper;
  ASSERT_TRUE(helper.write(input));
  for (const auto& reply : replies) {
    const auto line = helper.read_line();
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(*line, reply);
  }
  expect_clean_exit(helper);
}

TEST(BadInput, TwoThousandStubSessionsBackToBack) {
  HelperProcess helper;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_EQ(test::start_session(helper, id), (json{{"type", "recording"}, {"sessionId", id}}));
    ASSERT_TRUE(helper.send({{"type", i % 2 == 0 ? "stop" : "cancel"}, {"sessionId", id}}));
    // Waiting for this event keeps the next start from being refused as session_active. Stop (even
    // i) and cancel (odd i) end in the same event.
    ASSERT_EQ(helper.read_event(), (json{{"type", "stopped"}, {"sessionId", id}}));
  }
  expect_clean_exit(helper);
}

TEST(BadInput, TwoThousandStartCancelPairsWrittenAtOnce) {
  // Each start either runs a whole session or is refused because the previous
  // one has not finished yet; never both, never half a session.
  constexpr int kPairs = 2000;
  std::string input;
  for (int i = 0; i < kPairs; ++i) {
    const std::string id = std::to_string(i);
    input += json{{"type", "start"}, {"sessionId", id}}.dump() + "\n" +
             json{{"type", "cancel"}, {"sessionId", id}}.dump() + "\n";
  }
  HelperProcess helper;
  ASSERT_TRUE(helper.write(input));
  helper.close_stdin();
  ASSERT_EQ(helper.wait_exit(), 0);
  // Allowed paths are 0 to 1 to 2, and 0 to 3. A cancel that follows a refused start must print
  // nothing: a second event for an id in state 3 fails whichever branch it takes.
  std::vector<int> state(kPairs, 0);  // 0 untouched, 1 recording, 2 stopped, 3 refused
  int last_recording = -1;
  const std::string rest = helper.read_rest();
  std::size_t begin = 0;
  while (begin < rest.size()) {
    const std::size_t end = rest.find('\n', begin);
    // Must stop the test here: with npos, end + 1 wraps to 0 and the loop would start over for
    // ever.
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const json event = json::parse(rest.substr(begin, end - begin));
    begin = end + 1;
    const std::string type = event.at("type");
    const int id = std::stoi(event.at("sessionId").get<std::string>());
    auto& s = state.at(static_cast<std::size_t>(id));
    if (type == "recording") {
      ASSERT_EQ(s, 0) << id;
      // Refused ids leave gaps, so 0, 3, 7 is fine, but a lower id after a higher one is not.
      ASSERT_LT(last_recording, id) << "sessions out of order";
      last_recording = id;
      s = 1;
    } else if (type == "stopped") {
      ASSERT_EQ(s, 1) << id;
      s = 2;
    } else {
      ASSERT_EQ(event.at("code"), "session_active") << event.dump();
      ASSERT_EQ(s, 0) << id;
      s = 3;
    }
  }
  int ran = 0;
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_TRUE(state[static_cast<std::size_t>(i)] == 2 || state[static_cast<std::size_t>(i)] == 3)
        << "session " << i << " left in state " << state[static_cast<std::size_t>(i)];
    ran += state[static_cast<std::size_t>(i)] == 2 ? 1 : 0;
  }
  // How many starts get through depends on timing, but the first one finds no session active, so
  // the count cannot be zero.
  EXPECT_GT(ran, 0);
  EXPECT_EQ(helper.stderr_text(), "");
}

}  // namespace
}  // namespace plovern
