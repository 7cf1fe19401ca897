/*
 * Checks the exact text that EventWriter puts into an in-memory stream: member order, escaping,
 * refusal of invalid UTF-8 and locking between threads. The single-event cases go through
 * emitted() and emitted_error(), which use a fresh writer per call, so no case depends on an
 * earlier one. The last two tests keep one writer over many calls, because what they check is the
 * state it carries from call to call and shares between threads.
 */
#include "wire/event_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/written_events.h"

namespace plovern {
namespace {

using test::WrittenEvents;

// The returned text includes the closing '\n', so callers compare the line ending too.
std::string emitted(const json& event) {
  WrittenEvents out;
  out.writer().emit(event);
  return out.text();
}

std::string emitted_error(const std::string& code, const std::string& message,
                          const std::string& session_id) {
  WrittenEvents out;
  out.writer().emit_error(code, message, session_id);
  return out.text();
}

TEST(Emit, WritesOneCompactLineWithMembersInByteOrder) {
  const struct {
    json event;
    std::string line;
  } cases[] = {
      {{{"type", "recording"}, {"sessionId", "abc"}}, R"({"sessionId":"abc","type":"recording"})"},
      {{{"type", "hello"}, {"protocolVersion", 3}, {"helperVersion", "0.3.0"}},
       R"({"helperVersion":"0.3.0","protocolVersion":3,"type":"hello"})"},
      // Byte order, not case-insensitive order: "Z" sorts before "a".
      {{{"type", "t"}, {"b", 1}, {"a", 2}, {"Z", 3}}, R"({"Z":3,"a":2,"b":1,"type":"t"})"},
      {{{"type", "t"}, {"nested", {{"y", json::array({1, 2})}, {"x", nullptr}}}},
       R"({"nested":{"x":null,"y":[1,2]},"type":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emitted(c.event), c.line + "\n");
  }
}

TEST(Emit, EscapesMinimallyAndKeepsNonAsciiRaw) {
  const struct {
    // Built with an explicit length where the value holds a NUL; from a plain literal,
    // "\x00\x01\x1f" would end up empty.
    std::string value;
    std::string written;
  } cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash/", R"(back\\slash/)"},
      {"line\nbreak\rreturn", R"(line\nbreak\rreturn)"},
      {"\b\t\f", R"(\b\t\f)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99"},
  };
  for (const auto& c : cases) {
    const std::string line = emitted({{"type", "t"}, {"message", c.value}});
    EXPECT_EQ(line, R"({"message":")" + c.written + R"(","type":"t"})" + "\n");
    // The first '\n' found must be the last character, so a raw line break inside the value would
    // be found earlier and fail here.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "an event must stay on one line";
  }
}

TEST(EmitError, MembersAndOmittedSessionId) {
  EXPECT_EQ(
      emitted_error("unsupported_command", "The native helper does not support this command.", ""),
      R"({"code":"unsupported_command","message":"The native helper does not support this command.","type":"error"})"
      "\n");
  EXPECT_EQ(
      emitted_error("session_active", "A dictation session is already active.",
                    "\xc3\xa9t\xc3\xa9"),
      R"({"code":"session_active","message":"A dictation session is already active.","sessionId":"été","type":"error"})"
      "\n");
  EXPECT_EQ(emitted_error("invalid_command", "two\nlines \"quoted\"", ""),
            R"({"code":"invalid_command","message":"two\nlines \"quoted\"","type":"error"})"
            "\n");
}

TEST(Emit, InvalidUtf8ThrowsWritesNothingAndLeavesTheWriterUsable) {
  WrittenEvents out;
  EventWriter& writer = out.writer();
  // A byte that is never valid, a sequence cut off at the end, and an encoded surrogate.
  for (const std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80"}) {
    try {
      writer.emit({{"type", "t"}, {"message", bad}});
      ADD_FAILURE() << "no exception for invalid UTF-8";
    } catch (const json::type_error& error) {
      // 316 is the JSON library's id for invalid UTF-8 met while serializing; other type errors
      // carry other ids.
      EXPECT_EQ(error.id, 316);
    }
    EXPECT_THROW(writer.emit_error("invalid_command", bad, ""), json::type_error);
    EXPECT_THROW(writer.emit_error("runtime_error", "m", bad), json::type_error);
  }
  EXPECT_EQ(out.text(), "");
  // The lock was released and nothing half-written is pending.
  writer.emit({{"type", "after"}});
  EXPECT_EQ(out.text(), "{\"type\":\"after\"}\n");
}

TEST(Emit, ConcurrentWritersProduceOnlyWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 2000;
  // Long enough that one event takes several writes into the stream buffer.
  const std::string padding(3000, 'p');
  std::string text;
  {
    WrittenEvents out;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while threads run; the references stay valid
      // because the threads are joined before `out` goes away.
      threads.emplace_back([t, &padding, &out] {
        for (int i = 0; i < kEvents; ++i) {
          out.writer().emit({{"type", "t"}, {"thread", t}, {"index", i}, {"padding", padding}});
        }
      });
    }
    // Reading the text takes no lock, so the writers must have finished first.
    for (auto& thread : threads) {
      thread.join();
    }
    text = out.text();
  }
  // The index expected next from each thread: its first line must carry 0, the following one 1.
  // Lines of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // With exceptions off, a broken line gives a discarded value, and the assertion stops before
    // at() is called on it.
    const json event = json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "mixed line: " << line.substr(0, 200);
    const int t = event.at("thread").get<int>();
    EXPECT_EQ(event.at("index").get<int>(), next[static_cast<std::size_t>(t)]++)
        << "one thread's events out of order";
    ++count;
  }
  // Catches events missing at the end of a thread's run, which the index check cannot notice: 4 *
  // 2000 = 8000 lines.
  EXPECT_EQ(count, kThreads * kEvents);
  // getline also accepts a last line that lacks its '\n', so the ending is checked separately.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace plovern
