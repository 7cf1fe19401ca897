/*
 * Drives a real helper process over its stdin and compares the replies byte for byte with JSON
 * built here. Expected parse errors come from running the same JSON library on the same line, and
 * error_line() and invalid() wrap the text into an event. Tests that send several lines to one
 * helper rely on reading one reply per line, so a missing or surplus reply shows as a mismatch
 * further on. required_string() is called directly, and the last test starts one process per
 * argument list.
 */
#include "command/command_loop.h"
#include "command/command_members.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/hello.h"
#include "support/helper_process.h"
#include "wire/utf8.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::kHelloLine;

// The order in which members are set does not matter, as the library keeps keys sorted: code,
// message, sessionId, type. An empty session_id means no sessionId member at all. The message must
// be valid UTF-8 or dump() throws.
std::string error_line(const std::string& code, const std::string& message,
                       const std::string& session_id = "") {
  json event = {{"type", "error"}, {"code", code}, {"message", message}};
  if (!session_id.empty()) {
    event["sessionId"] = session_id;
  }
  return event.dump();
}

// What the JSON library says about `line`; the helper must pass it on as is.
std::string parse_error_text(const std::string& line) {
  try {
    const json parsed = json::parse(line);
    ADD_FAILURE() << "the library accepted " << parsed.dump();
    return "";
  } catch (const json::parse_error& error) {
    return error.what();
  }
}

std::string invalid(const std::string& message) {
  return error_line("invalid_command", message);
}

// --- required_string -------------------------------------------------------
TEST(RequiredString, ReturnsTheStringOrThrowsWithTheFieldName) {
  EXPECT_EQ(required_string(json::parse(R"({"type":"start","sessionId":"a b"})"), "sessionId"),
            "a b");
  // An empty string is still a string here; start refuses it separately with its own message.
  EXPECT_EQ(required_string(json::parse(R"({"sessionId":""})"), "sessionId"), "");
  EXPECT_EQ(required_string(json::parse(R"({"type":"\u00e9"})"), "type"), "\xc3\xa9");

  // The last two are not objects at all: they too must give the field's message, not one of the
  // library's own type errors.
  const json not_strings[] = {
      json::parse(R"({})"),
      json::parse(R"({"Type":"hello"})"),
      json::parse(R"({"type":1})"),
      json::parse(R"({"type":null})"),
      json::parse(R"({"type":["hello"]})"),
      json::parse(R"({"type":{"type":"hello"}})"),
      json::parse(R"(["type","hello"])"),
      json::parse(R"("type")"),
  };
  for (const auto& command : not_strings) {
    try {
      required_string(command, "type");
      ADD_FAILURE() << "accepted " << command.dump();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Command field \"type\" must be a string.");
    }
  }
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          required_string(json::parse(R"({"sessionId":7})"), "sessionId");
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "Command field \"sessionId\" must be a string.");
          throw;
        }
      },
      std::invalid_argument);
}

// --- the command loop, black box --------------------------------------------

TEST(CommandLoop, EachMalformedLineGetsExactlyOneErrorAndNothingRuns) {
  const std::string kNotObject = invalid("Command must be a JSON object.");
  const std::string kType = invalid("Command field \"type\" must be a string.");
  const std::string kSessionId = invalid("Command field \"sessionId\" must be a string.");
  const std::string kUnsupported =
      error_line("unsupported_command", "The native helper does not support this command.");
  const auto parse = [](const std::string& line) { return invalid(parse_error_text(line)); };
  // The length is given because a plain literal would end at the NUL: 12 characters up to hel, the
  // NUL, then lo and the two closing ones make 17.
  const std::string nul_in_string("{\"type\":\"hel\0lo\"}", 17);
  // The library stops at a NUL byte as if the input ended there.
  const auto after_nul = [](std::size_t column) {
    return invalid("[json.exception.parse_error.101] parse error at line 1, column " +
                   std::to_string(column) +
                   ": syntax error while parsing value - unexpected NUL byte; expected end of "
                   "input");
  };

  // Grouped by the check that refuses the line, from parsing to the command name. The whole line
  // has to parse before anything runs, so two commands on one line give one error and start no
  // session.
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", parse("")},
      {"   ", parse("   ")},
      {"\t\r", parse("\t\r")},
      {"{} {}", parse("{} {}")},
      {R"({"type":"hello"} x)", parse(R"({"type":"hello"} x)")},
      {R"({"type":"hello"}{"type":"hello"})", parse(R"({"type":"hello"}{"type":"hello"})")},
      {R"({"type":"start","sessionId":"a"} {"type":"stop","sessionId":"a"})",
       parse(R"({"type":"start","sessionId":"a"} {"type":"stop","sessionId":"a"})")},
      {R"({"type":"hello",})", parse(R"({"type":"hello",})")},
      {R"({"type":"hello"} // comment)", parse(R"({"type":"hello"} // comment)")},
      {R"({'type':'hello'})", parse(R"({'type':'hello'})")},
      {R"({"type":"hello")", parse(R"({"type":"hello")")},
      {nul_in_string, parse(nul_in_string)},
      {std::string("\0", 1), parse(std::string("\0", 1))},
      {std::string("{\"type\":\"hello\"}\0", 17), after_nul(17)},
      {std::string("{\"type\":\"hello\"} \0{\"type\":\"hello\"}", 34), after_nul(18)},
      {std::string("{\"type\":\"start\",\"sessionId\":\"n\"}\0", 33), after_nul(33)},
      {"[]", kNotObject},
      {R"(["hello"])", kNotObject},
      {R"("hello")", kNotObject},
      {"3", kNotObject},
      {" null ", kNotObject},
      {"{}", kType},
      {R"({"type":3})", kType},
      {R"({"type":null,"sessionId":"a"})", kType},
      {R"({"Type":"hello"})", kType},
      {R"({"type":"start"})", kSessionId},
      {R"({"type":"start","sessionId":1})", kSessionId},
      {R"({"type":"stop","sessionId":null})", kSessionId},
      {R"({"type":"cancel"})", kSessionId},
      {R"({"type":"stop","sessionId":["a"]})", kSessionId},
      {R"({"type":"start","SessionId":"a"})", kSessionId},
      {R"({"type":"Hello"})", kUnsupported},
      {R"({"type":"HELLO"})", kUnsupported},
      {R"({"type":"hello "})", kUnsupported},
      {R"({"type":"Start","sessionId":"a"})", kUnsupported},
      {R"({"type":"pcm","sessionId":"a"})", kUnsupported},
      {R"({"type":""})", kUnsupported},
  };
  HelperProcess helper;
  for (const auto& c : cases) {
    // A hello after every case shows that the case produced exactly one line.
    ASSERT_TRUE(helper.write_line(c.line));
    ASSERT_TRUE(helper.write_line(R"({"type":"hello"})"));
    EXPECT_EQ(helper.read_line(), c.reply) << "for line: " << c.line;
    EXPECT_EQ(helper.read_line(), kHelloLine) << "after line: " << c.line;
  }
  // No line started a session: end of input has nothing to stop.
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
  EXPECT_EQ(helper.stderr_text(), "");
}

// parse_error_text() follows the library through any rewording; this literal does not, so a
// library update that changes the text fails here. Even empty input is reported at column 1.
TEST(CommandLoop, ParseErrorTextIsTheLibrarysOwn) {
  HelperProcess helper;
  ASSERT_TRUE(helper.write_line(""));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"invalid_command","message":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","type":"error"})");
}

TEST(CommandLoop, InvalidUtf8InALineStillGetsOneValidEvent) {
  // In order: a byte that never occurs in UTF-8, the same inside a string, a two-byte lead without
  // its second byte, an encoded surrogate (U+D800), and valid UTF-8 that is not JSON. The parser
  // quotes only what it has read, so even the last can yield half a character.
  const std::string lines[] = {
      "\xff",
      "{\"type\":\"\xff\"}",
      "{\"type\":\"hello\",\"x\":\"\xc3\"}",
      "{\"type\":\"start\",\"sessionId\":\"\xed\xa0\x80\"}",
      "\xc3\xa9",
  };
  HelperProcess helper;
  // In the expected reply to_valid_utf8() has to run before invalid(), because dump() throws on
  // invalid UTF-8.
  for (const auto& line : lines) {
    ASSERT_TRUE(helper.write_line(line));
    const auto reply = helper.read_line();
    ASSERT_TRUE(reply.has_value());
    // The library's text quotes the raw bytes; they come back as U+FFFD.
    EXPECT_EQ(*reply, invalid(to_valid_utf8(parse_error_text(line)))) << "for line: " << line;
    EXPECT_TRUE(json::accept(*reply)) << "not valid JSON/UTF-8: " << *reply;
  }
  ASSERT_TRUE(helper.write_line("\xff"));
  EXPECT_EQ(helper.read_line(),
            "{\"code\":\"invalid_command\",\"message\":\"[json.exception.parse_error.101] parse "
            "error at line 1, column 1: syntax error while parsing value - invalid literal; last "
            "read: '\xef\xbf\xbd'\",\"type\":\"error\"}");
  ASSERT_TRUE(helper.write_line(R"({"type":"hello"})"));
  EXPECT_EQ(helper.read_line(), kHelloLine);
}

TEST(CommandLoop, AcceptedHelloForms) {
  // CR is JSON whitespace, so it may follow the object. Hello ignores members it does not use,
  // even a sessionId of the wrong type, and the escape 006c is the letter l once decoded.
  const std::string lines[] = {
      R"({"type":"hello"})",
      "{\"type\":\"hello\"}\r",  // CR LF line end
      R"(  {"sessionId":1,"type":"hello","extra":{"a":[1,2]}}  )",
      R"({"type":"hel\u006co","type2":"x"})",
  };
  HelperProcess helper;
  for (const auto& line : lines) {
    ASSERT_TRUE(helper.write_line(line));
    EXPECT_EQ(helper.read_line(), kHelloLine) << "for line: " << line;
  }
}

TEST(CommandLoop, StartChecksStringThenEmptyThenActive) {
  HelperProcess helper;
  // ASSERT_TRUE would not compile in a lambda that returns a value, hence EXPECT_TRUE. The
  // fallback text turns a missing reply into an ordinary mismatch.
  const auto send = [&](const std::string& line) {
    EXPECT_TRUE(helper.write_line(line));
    return helper.read_line().value_or("<no line>");
  };
  const std::string kSessionId = invalid("Command field \"sessionId\" must be a string.");
  const std::string kEmpty = invalid("Start requires sessionId.");
  const std::string kActive = "A dictation session is already active.";

  EXPECT_EQ(send(R"({"type":"start","sessionId":1})"), kSessionId);
  EXPECT_EQ(send(R"({"type":"start","sessionId":""})"), kEmpty);
  EXPECT_EQ(send(R"({"type":"start","sessionId":"run"})"),
            R"({"sessionId":"run","type":"recording"})");
  // While a session runs the earlier checks still win over session_active.
  EXPECT_EQ(send(R"({"type":"start","sessionId":1})"), kSessionId);
  EXPECT_EQ(send(R"({"type":"start","sessionId":""})"), kEmpty);
  // The refusal names the refused start, not the session that runs. The next case shows that the
  // running id is refused as well, so repeating a start does not count as success.
  EXPECT_EQ(send(R"({"type":"start","sessionId":"other"})"),
            error_line("session_active", kActive, "other"));
  EXPECT_EQ(send(R"({"type":"start","sessionId":"run"})"),
            error_line("session_active", kActive, "run"));
  EXPECT_EQ(send(R"({"type":"hello"})"), kHelloLine);
  // The refusals left the running session alone.
  EXPECT_EQ(send(R"({"type":"stop","sessionId":"run"})"),
            R"({"sessionId":"run","type":"stopped"})");
}

TEST(CommandLoop, LastLineWithoutNewlineIsStillHandled) {
  {
    HelperProcess helper;
    ASSERT_TRUE(helper.write(R"({"type":"hello"})"));
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(helper.read_rest(), std::string(kHelloLine) + "\n");
  }
  {
    HelperProcess helper;
    // The command is complete only at end of input, which also has to end the session it starts:
    // recording, then stopped, then exit status 0.
    ASSERT_TRUE(helper.write(R"({"type":"start","sessionId":"last"})"));
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(helper.read_rest(),
              "{\"sessionId\":\"last\",\"type\":\"recording\"}\n"
              "{\"sessionId\":\"last\",\"type\":\"stopped\"}\n");
  }
}

TEST(CommandLoop, EndOfInputWhileIdleWritesNothing) {
  HelperProcess helper;
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
  EXPECT_EQ(helper.stderr_text(), "");
}

TEST(CommandLine, VersionUsageAndExitCodes) {
  const std::string kUsage = "usage: plovern-speech-helper --version|--stdio\n";
  // The version goes to stdout with status 0, the usage to stderr with status 2. The argument must
  // be alone and exactly spelled: other case, a trailing space, an empty string or a second
  // argument all lead to the usage.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "plovern-speech-helper " + std::string(kHelperVersion) + "\n", ""},
      {{}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{"--VERSION"}, 2, "", kUsage},
      {{"--stdio", "x"}, 2, "", kUsage},
      {{"--version", "--version"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"--stdio "}, 2, "", kUsage},
  };
  for (const auto& c : cases) {
    // A new process for each case, as it is over once it has answered. Stdin is not closed before
    // wait_exit(), so the exit must come from the arguments alone.
    HelperProcess::Options options;
    options.args = c.args;
    HelperProcess helper(options);
    EXPECT_EQ(helper.wait_exit(), c.status) << "args: " << testing::PrintToString(c.args);
    EXPECT_EQ(helper.read_rest(), c.out) << "args: " << testing::PrintToString(c.args);
    EXPECT_EQ(helper.stderr_text(), c.err) << "args: " << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace plovern
