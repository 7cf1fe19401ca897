// Arbitrary bytes as the helper's standard input, run through the command loop
// that the binary runs (reading a descriptor) with stub sessions. After each input every event line
// must be well-formed and the events must be exactly what an independent model of the protocol
// allows: the loop's own answers in command order, the sessions' `recording`/`stopped` pairs
// for exactly the accepted starts, and while a device watch runs, perhaps a `devices` event of its
// own (the machine's devices changed) between them.
//
// A fresh command loop (and so a fresh Helper) runs per input: libFuzzer needs
// each input to be reproducible on its own, and the loop's end of input is the
// shutdown that cancels the open session and joins its worker, so every
// session has ended (and written its final event) when the checks run.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "command/command_loop.h"
#include "fuzz_support.h"
#include "support/hello.h"
#include "support/written_events.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using plovern::fuzz::fail;

constexpr const char* kSessionIdText = "Command field \"sessionId\" must be a string.";
constexpr const char* kParsePrefix = "[json.exception.";

// What one command line must produce on the main thread.
struct Expected {
  enum Kind { kReply, kStart, kStop, kCancel, kArm, kNothing } kind = kReply;
  enum Watch { kKeep, kWatch, kUnwatch } watch = kKeep;  // what it does to a device watch
  std::string line;        // for kReply: the exact event, or empty with parse_error set
  bool devices = false;    // for kReply: any `devices` event (the machine's own devices)
  std::string parse_what;  // for a parse error: the parser's own text
  std::string session_id;  // for kStart, kStop, kCancel
};

std::string error_line(const char* code, const std::string& message) {
  ordered_json event;
  event["code"] = code;
  event["message"] = message;
  event["type"] = "error";
  return event.dump();
}

// Whether member `name` of `command` is absent or a number from `low` to
// `high` (with `whole`, without a fraction).
bool number_member_fits(const json& command, const char* name, double low, double high,
                        bool whole) {
  const auto member = command.find(name);
  if (member == command.end()) {
    return true;
  }
  if (!member->is_number()) {
    return false;
  }
  const double value = member->get<double>();
  return value >= low && value <= high && (!whole || value == std::floor(value));
}

// The refusal of the first member of `command` that does not fit, in the
// order the helper checks them; empty when all fit.
struct MemberRule {
  const char* name;
  enum { kString, kNumber, kBoolean } kind;
  double low = 0;
  double high = 0;
  bool whole = false;
  const char* rule = "";
};

std::string first_refusal(const json& command, std::initializer_list<MemberRule> rules) {
  for (const MemberRule& member : rules) {
    const auto found = command.find(member.name);
    if (found == command.end()) {
      continue;
    }
    const bool fits =
        member.kind == MemberRule::kString ? found->is_string()
        : member.kind == MemberRule::kBoolean
            ? found->is_boolean()
            : number_member_fits(command, member.name, member.low, member.high, member.whole);
    if (!fits) {
      const char* rule = member.kind == MemberRule::kString    ? "a string"
                         : member.kind == MemberRule::kBoolean ? "a boolean"
                                                               : member.rule;
      return error_line("invalid_command",
                        std::string("Command field \"") + member.name + "\" must be " + rule + ".");
    }
  }
  return {};
}

const MemberRule kDeviceId{"deviceId", MemberRule::kString};
const MemberRule kLevelIntervalMs{
    "levelIntervalMs", MemberRule::kNumber, 20, 1000, true, "a whole number from 20 to 1000"};
const MemberRule kWatchInput{"watchInput", MemberRule::kBoolean};

Expected predict(const std::string& line) {
  Expected expected;
  json command;
  try {
    command = json::parse(line);
  } catch (const json::exception& error) {  // parse_error, or out_of_range for 1e999
    expected.parse_what = error.what();
    return expected;
  }
  // The parser stops at a NUL byte as if the input ended there; the helper
  // takes a NUL after the value for the trailing text it is.
  if (const auto nul = line.find('\0'); nul != std::string::npos) {
    expected.parse_what = "[json.exception.parse_error.101] parse error at line 1, column " +
                          std::to_string(nul + 1) +
                          ": syntax error while parsing value - unexpected NUL byte; expected "
                          "end of input";
    return expected;
  }
  if (!command.is_object()) {
    expected.line = error_line("invalid_command", "Command must be a JSON object.");
    return expected;
  }
  const auto type = command.find("type");
  if (type == command.end() || !type->is_string()) {
    expected.line = error_line("invalid_command", "Command field \"type\" must be a string.");
    return expected;
  }
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "hello") {
    expected.line = plovern::test::kHelloLine;
    return expected;
  }
  if (name == "listDevices") {
    expected.devices = true;
    return expected;
  }
  if (name == "disarm") {
    expected.line = R"({"type":"disarmed"})";
    return expected;
  }
  if (name == "watchDevices") {
    expected.devices = true;
    expected.watch = Expected::kWatch;
    return expected;
  }
  if (name == "unwatchDevices") {
    expected.kind = Expected::kNothing;
    expected.watch = Expected::kUnwatch;
    return expected;
  }
  if (name == "arm") {
    expected.line = first_refusal(command, {kDeviceId,
                                            {"preRollMs", MemberRule::kNumber, 0, 3000, true,
                                             "a whole number from 0 to 3000"},
                                            kLevelIntervalMs,
                                            kWatchInput});
    if (expected.line.empty()) {
      expected.kind = Expected::kArm;
    }
    return expected;
  }
  if (name != "start" && name != "stop" && name != "cancel") {
    expected.line =
        error_line("unsupported_command", "The native helper does not support this command.");
    return expected;
  }
  const auto id = command.find("sessionId");
  if (id == command.end() || !id->is_string()) {
    expected.line = error_line("invalid_command", kSessionIdText);
    return expected;
  }
  expected.session_id = id->get<std::string>();
  if (name == "start") {
    expected.line = first_refusal(command, {kDeviceId,
                                            {"endOnSilenceMs", MemberRule::kNumber, 300, 30000,
                                             true, "a whole number from 300 to 30000"},
                                            {"silenceThresholdDbfs", MemberRule::kNumber, -90, -10,
                                             false, "a number from -90 to -10"},
                                            kLevelIntervalMs,
                                            kWatchInput,
                                            {"watchVoice", MemberRule::kBoolean}});
    if (!expected.line.empty()) {
      return expected;
    }
    if (expected.session_id.empty()) {
      expected.line = error_line("invalid_command", "Start requires sessionId.");
      return expected;
    }
    expected.kind = Expected::kStart;
  } else {
    expected.kind = name == "stop" ? Expected::kStop : Expected::kCancel;
  }
  return expected;
}

std::string session_line(const char* type, const std::string& id) {
  ordered_json event;
  event["sessionId"] = id;
  event["type"] = type;
  return event.dump();
}

std::string refusal_line(const std::string& id) {
  ordered_json event;
  event["code"] = "session_active";
  event["message"] = "A dictation session is already active.";
  event["sessionId"] = id;
  event["type"] = "error";
  return event.dump();
}

// The parse error must come out as the parser's text, with any bytes that are
// not UTF-8 replaced: everything before the first such byte is unchanged.
bool is_parse_error_reply(const std::string& actual, const std::string& what) {
  const ordered_json event = ordered_json::parse(actual);
  if (event.size() != 3 || event.value("code", "") != "invalid_command" ||
      event.value("type", "") != "error" || !event["message"].is_string()) {
    return false;
  }
  const std::string& message = event["message"].get_ref<const std::string&>();
  if (plovern::fuzz::is_valid_utf8(what)) {
    return message == what;
  }
  const std::size_t valid = plovern::fuzz::valid_utf8_prefix(what);
  return message.compare(0, valid, what, 0, valid) == 0 &&
         message.compare(0, std::string(kParsePrefix).size(), kParsePrefix) == 0;
}

// A listing's answer: the machine's devices, whatever they are, in the
// event's shape.
bool is_devices_reply(const std::string& actual) {
  const ordered_json event = ordered_json::parse(actual);
  if (event.size() != 2 || event.value("type", "") != "devices" || !event["devices"].is_array()) {
    return false;
  }
  for (const auto& device : event["devices"]) {
    if (!device.is_object() || device.size() != 3 || !device["id"].is_string() ||
        !device["isDefault"].is_boolean() || !device["name"].is_string()) {
      return false;
    }
  }
  return true;
}

void check_events(const std::vector<Expected>& expected, const std::vector<std::string>& lines) {
  std::vector<std::string> replies;  // main thread: the answers and command errors
  std::vector<std::string> session;  // worker: recording and stopped
  for (const auto& line : lines) {
    const ordered_json event = plovern::fuzz::parse_event_line(line);
    const std::string& type = event["type"].get_ref<const std::string&>();
    if (type == "disarmed" && event.contains("code")) {
      // The loss of an armed microphone answers no command; a stub arm opens
      // none, so there is none to lose.
      fail("a loss report without an open microphone", line);
    } else if (type == "hello" || type == "error" || type == "devices" || type == "armed" ||
               type == "disarmed") {
      replies.push_back(line);
    } else if (type == "recording" || type == "stopped") {
      session.push_back(line);
    } else {
      fail("event type not allowed for stub sessions", line);
    }
  }

  // The sessions, as their worker wrote them: recording then stopped, one
  // session after the other, every one ended (input end cancels the last).
  if (session.size() % 2 != 0) {
    fail("a session did not end with stopped", session.back());
  }
  std::vector<std::string> recorded;
  for (std::size_t i = 0; i < session.size(); i += 2) {
    const ordered_json recording = ordered_json::parse(session[i]);
    const std::string id = recording.value("sessionId", "");
    if (session[i] != session_line("recording", id) ||
        session[i + 1] != session_line("stopped", id)) {
      fail("session events out of grammar", session[i] + "\n  " + session[i + 1]);
    }
    recorded.push_back(id);
  }

  // Match the commands, in order, against the loop's answers and the recorded
  // sessions. The helper's one freedom is timing: a start that follows a
  // session already asked to end may find it still finishing and be refused.
  // A start while a session is open (no stop or cancel reached it yet) must be
  // refused, and the first start ever must be accepted. The choice points are
  // searched depth-first over (command, answer, session, open) states.
  // While a device watch runs, a `devices` event may also come between any
  // two answers: the list changed.
  struct State {
    std::size_t command, reply, sessions;
    bool open, watching;
  };
  std::set<std::tuple<std::size_t, std::size_t, std::size_t, bool, bool>> seen;
  std::vector<State> stack{{0, 0, 0, false, false}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const State state = stack.back();
    stack.pop_back();
    if (!seen.emplace(state.command, state.reply, state.sessions, state.open, state.watching)
             .second) {
      continue;
    }
    if (state.watching && state.reply < replies.size() && is_devices_reply(replies[state.reply])) {
      State unsolicited = state;
      ++unsolicited.reply;
      stack.push_back(unsolicited);
    }
    deepest = std::max(deepest, state.command);
    if (state.command == expected.size()) {
      if (state.reply == replies.size() && state.sessions == recorded.size()) {
        return;
      }
      continue;
    }
    const Expected& command = expected[state.command];
    const std::string* reply = state.reply < replies.size() ? &replies[state.reply] : nullptr;
    State next = state;
    ++next.command;
    if (command.watch != Expected::kKeep) {
      next.watching = command.watch == Expected::kWatch;
    }
    switch (command.kind) {
      case Expected::kNothing:
        stack.push_back(next);
        break;
      case Expected::kReply:
        if (reply == nullptr) {
          continue;
        }
        if (command.devices        ? !is_devices_reply(*reply)
            : command.line.empty() ? !is_parse_error_reply(*reply, command.parse_what)
                                   : *reply != command.line) {
          continue;
        }
        ++next.reply;
        stack.push_back(next);
        break;
      case Expected::kStart:
        if (state.sessions > 0 && reply != nullptr && *reply == refusal_line(command.session_id)) {
          State refused = next;
          ++refused.reply;
          stack.push_back(refused);
        }
        if (!state.open && state.sessions < recorded.size() &&
            recorded[state.sessions] == command.session_id) {
          ++next.sessions;
          next.open = true;
          stack.push_back(next);
        }
        break;
      case Expected::kArm:
        // Armed once no session is open; refused while one is, and perhaps
        // while one asked to end is still finishing.
        if (reply != nullptr &&
            (*reply == R"({"type":"armed"})"
                 ? !state.open
                 : state.sessions > 0 && *reply == error_line("session_active",
                                                              "A dictation session is "
                                                              "already active."))) {
          ++next.reply;
          stack.push_back(next);
        }
        break;
      case Expected::kStop:
      case Expected::kCancel:
        if (state.open &&
            (command.session_id.empty() || command.session_id == recorded[state.sessions - 1])) {
          next.open = false;
        }
        stack.push_back(next);
        break;
    }
  }
  std::string detail = "no consistent reading past command " + std::to_string(deepest) + " of " +
                       std::to_string(expected.size()) + "; answers:";
  for (const auto& reply : replies) {
    detail += "\n    " + reply;
  }
  detail += "\n  sessions:";
  for (const auto& id : recorded) {
    detail += " [" + id + "]";
  }
  fail("events do not match the commands", detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Only its presence counts; every session is a stub session.
  setenv("PLOVERN_SPEECH_STUB_TRANSCRIPT", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The model splits lines exactly as the loop's reader does.
  std::vector<Expected> expected;
  {
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
      expected.push_back(predict(line));
    }
  }

  // The input as a file in memory: read() hands it over and then reports its
  // end, as a pipe whose writer has closed does, without a writer thread.
  const int input_fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (input_fd < 0) {
    fail("cannot create the input file", "");
  }
  for (std::size_t written = 0; written < input.size();) {
    const ssize_t got = ::write(input_fd, input.data() + written, input.size() - written);
    if (got <= 0) {
      fail("cannot write the input file", "");
    }
    written += static_cast<std::size_t>(got);
  }
  ::lseek(input_fd, 0, SEEK_SET);
  plovern::test::WrittenEvents written;
  const int status = plovern::run_command_loop(input_fd, /*signal_fd=*/-1, written.stream());
  ::close(input_fd);
  if (status != 0) {
    fail("command loop did not end with status 0", "");
  }
  check_events(expected, plovern::fuzz::event_lines(written.text()));
  return 0;
}
