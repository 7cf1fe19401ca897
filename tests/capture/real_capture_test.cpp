// Real capture sessions of the helper binary against a private sound server
// whose microphone the test feeds, on PulseAudio and on PipeWire: a known
// signal comes back as exactly the 16-bit values it converts to, with nothing
// lost, repeated or reordered; a stop delivers the backlog the helper had
// captured but not yet sent; cancel and end of input end a session promptly
// and drop what is left; and a hundred sessions run back to back. Prints the
// latency and chunking figures of the whole path (sound server, helper, pipe).
//
// PipeWire's pipe microphone pads every graph cycle the FIFO could not fill
// with zeros, so there "exact" means: apart from zeros the server inserted,
// the stream is every written sample's conversion, in order, none repeated.
// On PulseAudio no zero may appear that was not written.
//
// PipeWire 0.3.65 also drops whole graph cycles (128 samples at the 10 ms
// latency the helper asks for) when its threads miss a cycle on a loaded
// machine: parecord recording the same source at the same time loses the same
// blocks (docs/reliability.md has the runs). On PipeWire a loss of whole
// cycles is therefore counted and printed as the server's; any other loss,
// and any loss at all on PulseAudio, fails.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"
#include "support/sanitized.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kRate = 16000;
constexpr std::size_t kMaxChunk = 1600;

// How soon a session must end after cancel or end of input: the helper only
// stops and releases the device. Generous, for a loaded two-core machine.
constexpr auto kPromptEnd = kSanitized ? 6s : 2s;

// The 16-bit value a float sample must arrive as, worked out apart from the
// helper's code: 32767·x and the ±0.5 step are exact in double, and rounding
// each result to float once gives what single-precision arithmetic gives.
std::int16_t reference_pcm(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) return 32767;
  if (x < -1.0f) return -32767;
  const auto product = static_cast<float>(32767.0 * static_cast<double>(x));
  const auto biased = static_cast<float>(static_cast<double>(product) + (x >= 0.0f ? 0.5 : -0.5));
  return static_cast<std::int16_t>(std::trunc(biased));
}

float from_bits(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// Ten seconds of float samples that probe every branch and rounding step of
// the conversion: a noise header to find it by, the edges (±1.0 and their
// neighbours, beyond ±1.0, infinities, NaNs of several bit patterns, zeros,
// subnormals), exact rounding ties and their neighbours, random values across
// [-1.25, 1.25], random bit patterns, and a chirp that clips.
std::vector<float> known_signal(std::size_t count) {
  std::vector<float> s;
  for (std::uint64_t i = 0; i < 16; ++i) s.push_back(as_sample(noise_value(1, i)));

  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float edges[] = {1.0f, -1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f),
                         std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f), 1.5f, -1.5f, 2.0f,
                         -2.0f, 1e30f, -1e30f, FLT_MAX, -FLT_MAX, kInf, -kInf, 0.0f, -0.0f, FLT_MIN,
                         -FLT_MIN, std::numeric_limits<float>::denorm_min(),
                         -std::numeric_limits<float>::denorm_min(), 0.5f, -0.5f, 0.25f, -0.25f,
                         // Quiet, negative quiet, signalling, all-ones-payload NaNs.
                         from_bits(0x7FC00000u), from_bits(0xFFC00000u), from_bits(0x7F800001u),
                         from_bits(0xFF800001u), from_bits(0x7FA00000u), from_bits(0x7FFFFFFFu),
                         from_bits(0xFFFFFFFFu)};
  for (int round = 0; round < 4; ++round) s.insert(s.end(), std::begin(edges), std::end(edges));

  // Around k + 0.5 for many k: the float nearest (k + 0.5) / 32767 and its
  // neighbours, which include the exact ties (single-precision product exactly
  // k + 0.5, rounded away from zero) and the cases where the float rounding of
  // the product or of the sum decides (the float nearest 0.5/32767 gives 1).
  std::mt19937_64 random(20240611);
  std::vector<int> ks;
  for (int k = 0; k < 1500; ++k) ks.push_back(k);
  for (int k = 32000; k < 32767; ++k) ks.push_back(k);
  for (int n = 0; n < 1500; ++n) ks.push_back(static_cast<int>(random() % 32767));
  for (const int k : ks) {
    for (const float sign : {1.0f, -1.0f}) {
      float x = static_cast<float>(static_cast<double>(sign) * (k + 0.5) / 32767.0);
      for (int step = 0; step < 2; ++step) x = std::nextafter(x, 0.0f);
      for (int step = 0; step < 5; ++step, x = std::nextafter(x, sign * 2.0f)) s.push_back(x);
    }
  }

  for (int n = 0; n < 20000; ++n) {
    const auto mantissa = static_cast<double>(random() >> 11) / 9007199254740992.0;  // [0, 1)
    s.push_back(static_cast<float>((mantissa * 2.0 - 1.0) * 1.25));
  }
  for (int n = 0; n < 10000; ++n) s.push_back(from_bits(static_cast<std::uint32_t>(random())));

  // A linear chirp from 20 Hz to 7980 Hz at 1.08 of full scale fills the rest.
  const std::size_t sweep = count - s.size();
  double phase = 0.0;
  for (std::size_t i = 0; i < sweep; ++i) {
    const double frequency = 20.0 + 7960.0 * static_cast<double>(i) / static_cast<double>(sweep);
    phase += 2.0 * std::numbers::pi * frequency / static_cast<double>(kRate);
    s.push_back(static_cast<float>(1.08 * std::sin(phase)));
  }
  return s;
}

using Expected = std::function<std::int16_t(std::size_t)>;

// PipeWire's graph cycle at the latency the helper asks for (10 ms rounded
// down to a power of two), in samples: the unit in which it drops audio.
constexpr std::int64_t kGraphCycle = 128;
// How many whole cycles the server may have dropped at the very start of a
// stream, before anything of it arrived.
constexpr std::size_t kLeadCyclesTolerated = 4;

// Whether the 16 values expected(first) ... begin at received[at]; with
// `padded`, zeros between them are taken as inserted by the server.
bool key_at(const std::vector<std::int16_t>& received, std::size_t at, const Expected& expected,
            std::size_t first, bool padded) {
  constexpr std::size_t kKey = 16;
  if (received[at] != expected(first)) return false;
  std::size_t k = 0;
  for (std::size_t r = at; r < received.size() && k < kKey; ++r) {
    if (received[r] == expected(first + k)) {
      ++k;
    } else if (!(padded && received[r] == 0)) {
      break;
    }
  }
  return k == kKey;
}

// The written index the stream at received[at] begins with: 0, or with
// `padded` (PipeWire) a whole number of graph cycles the server dropped
// before anything of the stream arrived; nullopt if it is none of them.
std::optional<std::size_t> lead_at(const std::vector<std::int16_t>& received, std::size_t at,
                                   const Expected& expected, bool padded) {
  const std::size_t cycles = padded ? kLeadCyclesTolerated : 0;
  for (std::size_t c = 0; c <= cycles; ++c) {
    const std::size_t first = c * static_cast<std::size_t>(kGraphCycle);
    if (key_at(received, at, expected, first, padded)) return first;
  }
  return std::nullopt;
}

// Where the stream of `expected` begins in `received`: the first 16 values
// (nonzero), or on PipeWire those after the whole cycles it dropped first.
std::optional<std::size_t> locate(const std::vector<std::int16_t>& received,
                                  const Expected& expected, bool padded) {
  for (std::size_t at = 0; at + 16 <= received.size(); ++at) {
    if (lead_at(received, at, expected, padded)) return at;
  }
  return std::nullopt;
}

// A session's own stream, matched sample by sample against what was written.
struct Alignment {
  std::size_t start = 0;        // where it begins in what arrived
  std::size_t delivered = 0;    // written samples accounted for (expected(0) ... )
  std::size_t inserted = 0;     // zeros the server put in between them
  std::size_t mismatches = 0;   // samples that are neither, or written samples missing
  std::size_t server_lost = 0;  // written samples missing in whole graph cycles (PipeWire)
  std::size_t server_losses = 0;
  std::string first_mismatches;
  std::vector<std::int64_t> written_index;  // per received sample: expected index, or -1
};

// How far from where the walk stands a jump in the stream is looked for, and
// how many samples in a row must match there: sixteen, since eight matched
// by chance in the signal's rounding ties, whose groups of ten values repeat.
constexpr std::int64_t kReach = 16000;
constexpr std::size_t kRun = 16;

// Where the server may have dropped whole graph cycles just before
// received[r], the first sample the walk did not want: received[at] onwards
// are exactly the written samples from whole cycles past where the walk stood
// at `at`. `at` is r, or one of the zeros since `settled` that the walk took
// for padding (`written_index` -1), which may instead be the written zeros
// right after the loss. Also right after a clipped stretch, where the nearest
// place the stream goes on from is not whole cycles away but the true one is.
struct CycleLoss {
  std::size_t at;        // the first received sample after the loss
  std::size_t lost;      // written samples the server dropped
  std::size_t unpadded;  // zeros between `at` and r that are written samples
};
std::optional<CycleLoss> cycles_lost(const std::vector<std::int16_t>& received, std::size_t r,
                                     std::size_t settled, std::size_t delivered,
                                     const std::vector<std::int64_t>& written_index,
                                     const Expected& expected) {
  if (r + kRun > received.size()) return std::nullopt;
  std::vector<std::size_t> starts{r};  // starts[z]: z zeros taken for padding in [starts[z], r)
  for (std::size_t i = r; i-- > settled;) {
    if (written_index[i] < 0) starts.push_back(i);
  }
  for (std::size_t lost = kGraphCycle; lost <= static_cast<std::size_t>(kReach);
       lost += kGraphCycle) {
    for (std::size_t z = 0; z < starts.size(); ++z) {
      // Read this way, received[i] is written sample resumed - (r - i).
      const std::size_t resumed = delivered + lost + z;
      std::size_t i = starts[z];
      while (i < r + kRun && received[i] == expected(resumed - (r - i))) ++i;
      if (i == r + kRun) return CycleLoss{starts[z], lost, z};
    }
  }
  return std::nullopt;
}

// Walks `received` from `start` against expected(0), expected(1), ...: a
// sample equal to the next expected one is that one; with `padded`, a zero
// that is not is one the server inserted; anything else is a mismatch (the
// expected sample counts as delivered wrong), unless the stream goes on a
// little further along (samples lost: they count as mismatches, and the walk
// resumes there) or back (samples repeated). With `padded`, a loss of whole
// graph cycles is the server's (cycles_lost: the zeros and equal values just
// before it are read again as what came after it). Zeros are
// indistinguishable, so an expected zero is matched first.
Alignment align(
    const std::vector<std::int16_t>& received, std::size_t start, const Expected& expected,
    bool padded, const std::function<std::string(std::size_t)>& describe = [](std::size_t) {
      return std::string();
    }) {
  Alignment a;
  a.start = start;
  a.written_index.assign(received.size(), -1);
  // Whole cycles the server dropped before the stream's first sample came.
  if (const auto lead = lead_at(received, start, expected, padded); lead && *lead > 0) {
    a.delivered = *lead;
    a.server_lost += *lead;
    ++a.server_losses;
  }
  std::ostringstream first;
  // A later loss may read samples from here on again: after the last loss,
  // jump or wrong value, never across one.
  std::size_t settled = start;
  for (std::size_t r = start; r < received.size(); ++r) {
    const std::int16_t want = expected(a.delivered);
    if (received[r] == want) {
      a.written_index[r] = static_cast<std::int64_t>(a.delivered++);
      continue;
    }
    if (padded && received[r] == 0) {
      ++a.inserted;
      continue;
    }
    const std::size_t since = settled;
    settled = r + 1;
    if (padded) {
      if (const auto loss =
              cycles_lost(received, r, since, a.delivered, a.written_index, expected)) {
        a.server_lost += loss->lost;
        ++a.server_losses;
        a.inserted -= loss->unpadded;
        a.delivered = a.delivered + loss->unpadded + loss->lost - (r - loss->at);
        for (std::size_t i = loss->at; i <= r; ++i) {
          a.written_index[i] = static_cast<std::int64_t>(a.delivered++);
        }
        continue;
      }
    }
    // Sixteen samples in a row that match elsewhere in the stream tell a
    // jump from a wrong value.
    std::int64_t jump = 0;
    if (r + kRun <= received.size()) {
      for (std::int64_t k = 1; k <= kReach && jump == 0; ++k) {
        for (const std::int64_t step : {k, -k}) {
          const std::int64_t to = static_cast<std::int64_t>(a.delivered) + step;
          if (to < 0) continue;
          std::size_t same = 0;
          while (same < kRun &&
                 received[r + same] == expected(static_cast<std::size_t>(to) + same)) {
            ++same;
          }
          if (same == kRun) {
            jump = step;
            break;
          }
        }
      }
    }
    if (jump != 0) {
      if (++a.mismatches <= 10) {
        first << "\n  after sample " << a.delivered << ": "
              << (jump > 0 ? std::to_string(jump) + " samples lost"
                           : std::to_string(-jump) + " samples repeated");
      }
      a.delivered = static_cast<std::size_t>(static_cast<std::int64_t>(a.delivered) + jump);
      a.mismatches += static_cast<std::size_t>(jump > 0 ? jump - 1 : -jump - 1);
      a.written_index[r] = static_cast<std::int64_t>(a.delivered++);
      continue;
    }
    if (++a.mismatches <= 10) {
      first << "\n  sample " << a.delivered << ": got " << received[r] << ", want " << want << " "
            << describe(a.delivered);
    }
    a.written_index[r] = static_cast<std::int64_t>(a.delivered++);
  }
  a.first_mismatches = first.str();
  return a;
}

// Every sample after the alignment's start was either the written one or, on
// PipeWire, an inserted zero, with whole graph cycles possibly missing.
::testing::AssertionResult exact(const Alignment& a) {
  if (a.server_losses > 0) {
    std::printf(
        "[real capture PipeWire] the server dropped %zu samples in %zu runs of whole "
        "graph cycles\n",
        a.server_lost, a.server_losses);
  }
  if (a.mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.mismatches << " of " << a.delivered
                                       << " samples differ; the first:" << a.first_mismatches;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
  double median;
  double worst;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

// What one session sent, as its parent sees it.
struct SessionLog {
  std::string id;
  Clock::time_point start_sent{};
  std::optional<Clock::time_point> recording_at;
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> chunk_sizes;
  std::vector<Clock::time_point> chunk_at;
  std::string final_type;  // "stopped" or "error" once the session has ended
  json final_event;
  Clock::time_point final_at{};
  int refusals = 0;  // starts refused as active while the last session wound up

  bool ended() const { return !final_type.empty(); }
};

// For every pcm event that carries samples the test wrote: the time from the
// write of the last of them into the microphone to the event's arrival.
// Expected sample i is the writer's sample i + lead.
std::vector<double> delivery_ms(const SessionLog& log, const FifoWriter& writer,
                                const Alignment& alignment, std::size_t lead = 0) {
  std::vector<double> delays;
  std::size_t begin = 0;
  for (std::size_t k = 0; k < log.chunk_sizes.size(); ++k) {
    const std::size_t end = begin + log.chunk_sizes[k];
    for (std::size_t r = end; r > begin; --r) {
      const std::int64_t index = alignment.written_index[r - 1];
      if (index < 0) continue;
      const auto written = static_cast<std::uint64_t>(index) + lead;
      if (written < writer.frames_written()) {
        delays.push_back(ms(log.chunk_at[k] - writer.written_at(written)));
      }
      break;
    }
    begin = end;
  }
  return delays;
}

class RealCapture : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // No server is a failure (the exception fails the test), not a skip.
    server_ = std::make_unique<PulseServer>(GetParam());
    launch_helper();
  }

  // PipeWire pads the stream with zeros where the microphone FIFO ran short.
  bool padded() const { return server_->kind() == ServerKind::kPipeWire; }
  const char* tag() const { return server_->name(); }

  std::optional<std::size_t> locate(const SessionLog& log, const Expected& expected) const {
    return plovern::test::locate(log.samples, expected, padded());
  }

  void TearDown() override {
    writer_.reset();
    if (helper_) {
      helper_->close_stdin();
      EXPECT_EQ(helper_->wait_exit(30s), 0);
      EXPECT_EQ(helper_->read_rest(5s), "") << "events after the last session";
      EXPECT_EQ(helper_->stderr_text(), "");
    }
    helper_.reset();
    server_.reset();
  }

  // A helper that records from the private server only: an ALSA configuration
  // without devices keeps it off the machine's own sound hardware.
  void launch_helper() {
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    helper_ = std::make_unique<HelperProcess>(options);
  }

  // Checks one line of output and files it under `log`. A hello answer only
  // counts in hellos_.
  void file(SessionLog& log, const std::string& line, Clock::time_point now) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
      ADD_FAILURE() << "not an event: " << line;
      return;
    }
    const std::string type = event["type"];
    if (type == "hello") {
      ++hellos_;
      return;
    }
    EXPECT_FALSE(log.ended()) << "event after the session's final event: " << line;
    EXPECT_EQ(event.value("sessionId", ""), log.id) << line;
    if (type == "recording") {
      EXPECT_FALSE(log.recording_at.has_value()) << "second recording: " << line;
      log.recording_at = now;
    } else if (type == "pcm") {
      EXPECT_TRUE(log.recording_at.has_value()) << "pcm before recording";
      if (event.size() != 3 || !event.contains("data") || !event["data"].is_string()) {
        ADD_FAILURE() << "malformed pcm event: " << line;
        return;
      }
      std::vector<std::int16_t> chunk;
      try {
        chunk = decode_pcm(event["data"].get<std::string>());
      } catch (const std::exception& error) {
        ADD_FAILURE() << "bad pcm data: " << error.what();
        return;
      }
      EXPECT_TRUE(!chunk.empty() && chunk.size() <= kMaxChunk)
          << "pcm event with " << chunk.size() << " samples";
      log.chunk_sizes.push_back(chunk.size());
      log.chunk_at.push_back(now);
      log.samples.insert(log.samples.end(), chunk.begin(), chunk.end());
    } else if (type == "stopped" || type == "error") {
      if (!log.ended()) {
        log.final_type = type;
        log.final_event = event;
        log.final_at = now;
      }
    } else {
      ADD_FAILURE() << "unexpected event: " << line;
    }
  }

  // Reads and files events until `done` holds or the session has ended; false
  // if the time-out came first.
  template <typename Done>
  bool read_until(SessionLog& log, Done done, std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done() && !log.ended()) {
      if (!read_one(log, deadline)) return false;
    }
    return done();
  }

  bool read_one(SessionLog& log, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto line = helper_->read_line(std::max(left, 0ms));
    if (!line) return false;
    file(log, *line, Clock::now());
    return true;
  }

  // Reads until `count` samples of the session's own stream have come, after
  // whatever an earlier writer left in the FIFO (that comes first); returns
  // where the stream begins, or nullopt on time-out or an early end.
  std::optional<std::size_t> read_own_audio(SessionLog& log, const Expected& expected,
                                            std::size_t count) {
    std::optional<std::size_t> at;
    const bool arrived = read_until(log, [&] {
      at = locate(log, expected);
      return at && align(log.samples, *at, expected, padded()).delivered >= count;
    });
    EXPECT_TRUE(arrived) << log.samples.size() << " samples arrived; " << log.final_event;
    return arrived ? at : std::nullopt;
  }

  // Sends hello and reads up to its answer: an event of the session written
  // in between, after its final event, fails the test.
  bool fence(SessionLog& log) {
    const int before = hellos_;
    if (!helper_->send({{"type", "hello"}})) return false;
    const auto deadline = Clock::now() + kDefaultTimeout;
    while (hellos_ == before) {
      if (!read_one(log, deadline)) return false;
    }
    return true;
  }

  bool read_to_end(SessionLog& log, std::chrono::milliseconds timeout = kDefaultTimeout) {
    return read_until(
        log, [&] { return log.ended(); }, timeout);
  }

  // Starts a session and reads its first event. A start handled just after the
  // previous session's final event may be refused as active; it is retried
  // for a bounded time.
  SessionLog start(const std::string& id) {
    SessionLog log;
    log.id = id;
    const auto give_up = Clock::now() + 10s;
    for (;;) {
      log.start_sent = Clock::now();
      EXPECT_TRUE(helper_->send({{"type", "start"}, {"sessionId", id}}));
      const auto line = helper_->read_line();
      if (!line) {
        ADD_FAILURE() << "no answer to start " << id;
        return log;
      }
      const json event = json::parse(*line, nullptr, false);
      if (event.is_object() && event.value("code", "") == "session_active" &&
          event.value("sessionId", "") == id && Clock::now() < give_up) {
        ++log.refusals;
        std::this_thread::sleep_for(1ms);  // the last worker is winding up: nothing to wait on
        continue;
      }
      file(log, *line, Clock::now());
      EXPECT_TRUE(log.recording_at.has_value()) << "start " << id << " answered with " << *line;
      return log;
    }
  }

  // Feeds the microphone with `signal`, in real time, from now on.
  void feed(FifoWriter::Signal signal) {
    writer_.reset();
    writer_ = std::make_unique<FifoWriter>(server_->fifo(), std::move(signal));
    writer_->start();
  }

  // Waits until the microphone has been fed `frames` samples in all. The
  // writer is paced in real time, so this is also how the test lets the
  // helper capture for a while.
  bool wait_written(std::uint64_t frames) {
    const auto give_up = Clock::now() + 60s;
    while (writer_->frames_written() < frames) {
      if (writer_->failed() || Clock::now() > give_up) {
        ADD_FAILURE() << "the microphone writer stalled at " << writer_->frames_written();
        return false;
      }
      std::this_thread::sleep_for(2ms);  // a paced writer: nothing to wait on
    }
    return true;
  }

  // Waits until the sound server has read the first `frames` samples the
  // writer put into the microphone FIFO; it passes audio on in the order it
  // reads it. (PipeWire's pipe source reads one graph cycle's worth per cycle,
  // so a backlog in the FIFO may never drain while the writer goes on: the
  // FIFO need not run empty.)
  bool wait_fifo_read(std::uint64_t frames) {
    const int fd = ::open(server_->fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << server_->fifo() << ": " << std::strerror(errno);
      return false;
    }
    const auto give_up = Clock::now() + 30s;
    std::uint64_t read = 0;
    for (;;) {
      // Counted before the FIFO's fill, so that a write in between can only
      // make `read` smaller than the truth.
      const std::uint64_t written = writer_->frames_written() * sizeof(float);
      int unread = 0;
      if (::ioctl(fd, FIONREAD, &unread) != 0) break;
      read = written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(unread));
      if (read >= frames * sizeof(float) || Clock::now() > give_up) break;
      std::this_thread::sleep_for(1ms);  // the server reads when scheduled
    }
    ::close(fd);
    EXPECT_GE(read, frames * sizeof(float)) << "the sound server stopped reading its microphone";
    return read >= frames * sizeof(float);
  }

  // Writes a command into the helper's standard input without reading any of
  // its output on the way (HelperProcess::send drains it while it writes), as
  // a parent that has stopped reading would; returns once the command loop
  // has taken the line out of the pipe.
  void send_while_not_reading(const json& command) {
    const std::string path = "/proc/" + std::to_string(helper_->pid()) + "/fd/0";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const std::string line = command.dump() + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto give_up = Clock::now() + 30s;
    int unread = 1;
    while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);  // the command loop reads when scheduled
    }
    EXPECT_EQ(unread, 0) << "the helper did not read " << line;
    ::close(fd);
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<HelperProcess> helper_;
  std::unique_ptr<FifoWriter> writer_;
  int hellos_ = 0;
};

TEST(ReferenceConversion, AgreesWithTheKnownValues) {
  EXPECT_EQ(reference_pcm(0.5f), 16384);
  EXPECT_EQ(reference_pcm(-0.5f), -16384);
  EXPECT_EQ(reference_pcm(0.25f), 8192);
  EXPECT_EQ(reference_pcm(1.0f), 32767);
  EXPECT_EQ(reference_pcm(-1.0f), -32767);
  EXPECT_EQ(reference_pcm(std::nextafter(1.0f, 2.0f)), 32767);
  EXPECT_EQ(reference_pcm(-std::numeric_limits<float>::infinity()), -32767);
  EXPECT_EQ(reference_pcm(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(reference_pcm(-0.0f), 0);
  // Single precision decides here: exact arithmetic would give 0.
  EXPECT_EQ(reference_pcm(static_cast<float>(0.5 / 32767.0)), 1);
  // The noise streams below are written as v / 32767 and must come back as v.
  for (int v = -32767; v <= 32767; ++v) {
    ASSERT_EQ(reference_pcm(as_sample(static_cast<std::int16_t>(v))), v);
  }
}

// The alignment on the known signal, whose zeros, clipped stretches and
// repeating rounding ties make losses ambiguous: at every eighth position, a
// loss of whole graph cycles is the server's on PipeWire (also where the
// samples after it are zeros, which once read as 2 inserted and 130 lost),
// and any other loss or repeat fails, as any loss does on PulseAudio.
TEST(KnownSignalAlignment, TellsTheServersCycleLossesFromAnyOtherLossOrRepeat) {
  const std::vector<float> signal = known_signal(10 * kRate);
  std::vector<std::int16_t> values(signal.size());
  std::transform(signal.begin(), signal.end(), values.begin(), reference_pcm);
  struct Fault {
    const char* name;
    std::int64_t lost;  // negative: repeated
    bool server_may_lose;
  };
  const Fault faults[] = {
      {"a cycle lost", kGraphCycle, true}, {"two cycles lost", 2 * kGraphCycle, true},
      {"a period lost", 160, false},       {"a cycle and two samples lost", 130, false},
      {"one sample lost", 1, false},       {"a cycle repeated", -kGraphCycle, false},
      {"a period repeated", -160, false},
  };
  constexpr std::size_t kAt = 512;  // where in each stretch the fault is
  constexpr std::size_t kStretch = 2048;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::size_t wrong = 0;
    std::size_t first_wrong = 0;
    for (std::size_t from = 0; from + kStretch <= values.size(); from += 8) {
      const Expected expected = [&](std::size_t i) {
        return from + i < values.size() ? values[from + i] : std::int16_t{0};
      };
      std::vector<std::int16_t> received(values.begin() + static_cast<long>(from),
                                         values.begin() + static_cast<long>(from + kAt));
      const auto resume = static_cast<long>(from + kAt) + fault.lost;
      received.insert(received.end(), values.begin() + resume,
                      values.begin() + static_cast<long>(from + kStretch));
      for (const bool padded : {true, false}) {
        const Alignment a = align(received, 0, expected, padded);
        const bool right =
            padded && fault.server_may_lose
                ? a.mismatches == 0 && a.server_lost == static_cast<std::size_t>(fault.lost)
                : a.mismatches > 0;
        if (!right && wrong++ == 0) first_wrong = from + kAt;
      }
    }
    EXPECT_EQ(wrong, 0u) << "misjudged first at signal sample " << first_wrong;
  }
}

TEST_P(RealCapture, KnownSignalArrivesAsItsExactSixteenBitValues) {
  const std::vector<float> signal = known_signal(10 * kRate);
  constexpr std::uint64_t kLead = kRate / 4;  // silence before the signal

  SessionLog log = start("signal");
  ASSERT_TRUE(log.recording_at.has_value());
  feed([&signal](std::uint64_t i) {
    return i < kLead || i - kLead >= signal.size() ? 0.0f : signal[i - kLead];
  });
  const Expected expected = [&signal](std::size_t i) {
    return i < signal.size() ? reference_pcm(signal[i]) : std::int16_t{0};
  };
  // The whole signal and a quarter second of the silence after it.
  const std::size_t want = signal.size() + kRate / 4;
  ASSERT_TRUE(read_until(
      log,
      [&] {
        if (log.samples.size() < kLead + want) return false;
        const auto from = locate(log, expected);
        return from && align(log.samples, *from, expected, padded()).delivered >= want;
      },
      60s))
      << log.samples.size() << " samples arrived; " << log.final_event << "; " << [&] {
           const auto from = locate(log, expected);
           if (!from) return std::string("the signal's start is not in them");
           const Alignment a = align(log.samples, *from, expected, padded());
           return "the signal starts at " + std::to_string(*from) + ", " +
                  std::to_string(a.delivered) +
                  " of its samples arrived: " + ::testing::PrintToString(exact(a));
         }();
  ASSERT_TRUE(helper_->send({{"type", "stop"}, {"sessionId", "signal"}}));
  ASSERT_TRUE(read_to_end(log));
  EXPECT_EQ(log.final_type, "stopped") << log.final_event;

  const auto at = locate(log, expected);
  ASSERT_TRUE(at.has_value()) << "the signal's start is not in the stream";
  EXPECT_EQ(static_cast<std::size_t>(
                std::count(log.samples.begin(), log.samples.begin() + static_cast<long>(*at), 0)),
            *at)
      << "something other than silence before the signal";
  EXPECT_GE(*at, kLead) << "silence written before the signal was lost";
  // The signal sample by sample, then only silence up to the stop.
  const Alignment alignment = align(log.samples, *at, expected, padded(), [&](std::size_t i) {
    if (i >= signal.size()) return std::string("(silence after the signal)");
    char text[64];
    std::snprintf(text, sizeof text, "(wrote %a, bits %08x)", static_cast<double>(signal[i]),
                  std::bit_cast<std::uint32_t>(signal[i]));
    return std::string(text);
  });
  EXPECT_TRUE(exact(alignment));
  EXPECT_GE(alignment.delivered, signal.size());

  // Chunking of a steady stream: from the first to the last event.
  ASSERT_GE(log.chunk_sizes.size(), 2u);
  const double seconds = ms(log.chunk_at.back() - log.chunk_at.front()) / 1000.0;
  const double per_second = static_cast<double>(log.chunk_sizes.size() - 1) / seconds;
  std::vector<double> sizes(log.chunk_sizes.begin(), log.chunk_sizes.end());
  const auto size_spread = spread(sizes);
  const auto smallest = *std::min_element(log.chunk_sizes.begin(), log.chunk_sizes.end());
  const auto delay = spread(delivery_ms(log, *writer_, alignment, kLead));
  std::printf(
      "[real capture %s] signal: %zu samples in %zu pcm events over %.2f s: %.1f events/s, "
      "samples per event min %zu median %.0f max %.0f; from write to pcm median %.1f ms, worst "
      "%.1f ms; signal found at sample %zu (%llu written before it); %zu zeros inserted by the "
      "server\n",
      tag(), log.samples.size(), log.chunk_sizes.size(), seconds, per_second, smallest,
      size_spread.median, size_spread.worst, delay.median, delay.worst, *at,
      static_cast<unsigned long long>(kLead), alignment.inserted);
  RecordProperty("pcm_events_per_second", std::to_string(per_second));
  RecordProperty("samples_per_event_median", std::to_string(size_spread.median));
  RecordProperty("samples_per_event_min", std::to_string(smallest));
  RecordProperty("samples_per_event_max", std::to_string(size_spread.worst));
  RecordProperty("write_to_pcm_ms_median", std::to_string(delay.median));
  RecordProperty("write_to_pcm_ms_worst", std::to_string(delay.worst));
}

TEST_P(RealCapture, StopDeliversTheBacklogCapturedBeforeIt) {
  constexpr std::uint64_t kSeed = 2;
  const Expected expected = [](std::size_t i) { return noise_value(kSeed, i); };
  SessionLog log = start("backlog");
  ASSERT_TRUE(log.recording_at.has_value());
  feed(noise_signal(kSeed));
  ASSERT_TRUE(read_own_audio(log, expected, 1));
  const std::size_t chunks_before = log.chunk_sizes.size();

  // Not reading: the helper's output pipe fills (about 1.5 s of events) and its
  // worker blocks writing, while the device goes on capturing into the buffer.
  ASSERT_TRUE(wait_written(writer_->frames_written() + 3 * kRate));
  // The block that must come through: everything written up to here. Half a
  // second more without reading, and once the server has read a quarter
  // second past it, many times the source's latency, the whole block has
  // reached the helper, where it waits behind the full pipe.
  const std::uint64_t block_end = writer_->frames_written();
  ASSERT_TRUE(wait_written(block_end + kRate / 2));
  ASSERT_TRUE(wait_fifo_read(block_end + kRate / 4));
  ASSERT_TRUE(helper_->send({{"type", "stop"}, {"sessionId", "backlog"}}));
  ASSERT_TRUE(read_to_end(log));
  EXPECT_EQ(log.final_type, "stopped") << log.final_event;

  const auto at = locate(log, expected);
  ASSERT_TRUE(at.has_value()) << "the stream's start is not in what arrived";
  const Alignment alignment = align(log.samples, *at, expected, padded());
  EXPECT_TRUE(exact(alignment));
  const std::size_t delivered = alignment.delivered;
  EXPECT_GE(delivered, block_end) << "the stop dropped audio captured before it";
  // Full 1600-sample chunks come only from a backlog in the helper's buffer:
  // the stop had one to deliver.
  const auto full_chunks = std::count(log.chunk_sizes.begin() + static_cast<long>(chunks_before),
                                      log.chunk_sizes.end(), kMaxChunk);
  EXPECT_GT(full_chunks, 0) << "no backlog: the test did not hold the helper up";
  std::printf(
      "[real capture %s] stop with a backlog: %zu samples delivered, %lld past the block's end, "
      "%ld full chunks after the stall\n",
      tag(), delivered, static_cast<long long>(delivered) - static_cast<long long>(block_end),
      static_cast<long>(full_chunks));
}

TEST_P(RealCapture, CancelAndEndOfInputEndPromptlyAndDropTheRest) {
  struct Case {
    const char* name;
    bool end_input;  // close the helper's input instead of sending cancel
    bool backlog;    // the helper holds seconds of undelivered audio
  };
  const Case cases[] = {
      {"cancel", false, false},
      {"end-of-input", true, false},
      {"cancel-with-backlog", false, true},
  };
  std::uint64_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!helper_) launch_helper();
    ++seed;
    const Expected expected = [seed](std::size_t i) { return noise_value(seed, i); };
    SessionLog log = start(c.name);
    ASSERT_TRUE(log.recording_at.has_value());
    feed(noise_signal(seed));
    ASSERT_TRUE(read_own_audio(log, expected, 1));

    Clock::time_point asked;
    if (c.backlog) {
      // As in the stop test, but the cancel goes in while the parent still
      // does not read: about 1.5 s wait in the pipe, 2.5 s in the buffer.
      ASSERT_TRUE(wait_written(writer_->frames_written() + 4 * kRate));
      asked = Clock::now();
      send_while_not_reading({{"type", "cancel"}, {"sessionId", c.name}});
    } else {
      asked = Clock::now();
      if (c.end_input) {
        helper_->close_stdin();
      } else {
        ASSERT_TRUE(helper_->send({{"type", "cancel"}, {"sessionId", c.name}}));
      }
    }
    const std::uint64_t written = writer_->frames_written();
    ASSERT_TRUE(read_to_end(log, 30s));
    EXPECT_EQ(log.final_type, "stopped") << log.final_event;
    EXPECT_LE(log.final_at - asked, kPromptEnd) << ms(log.final_at - asked) << " ms";

    // Nothing follows the final event.
    if (c.end_input) {
      EXPECT_EQ(helper_->wait_exit(30s), 0);
      EXPECT_EQ(helper_->read_rest(5s), "");
      EXPECT_EQ(helper_->stderr_text(), "");
      helper_.reset();
    } else {
      ASSERT_TRUE(fence(log));
    }
    writer_.reset();

    // What came is the stream from its start, in order.
    const auto at = locate(log, expected);
    ASSERT_TRUE(at.has_value());
    const Alignment alignment = align(log.samples, *at, expected, padded());
    EXPECT_TRUE(exact(alignment));
    const std::size_t delivered = alignment.delivered;
    if (c.backlog) {
      EXPECT_LE(delivered + kRate, written) << "the cancel delivered the backlog";
    }
    std::printf("[real capture %s] %s: stopped %.1f ms after it; %zu of %llu samples delivered\n",
                tag(), c.name, ms(log.final_at - asked), delivered,
                static_cast<unsigned long long>(written));
  }
}

TEST_P(RealCapture, HundredSessionsInARowAllRecord) {
  constexpr int kSessions = 100;
  // Enough of the session's own stream to be sure it is this session's audio.
  constexpr std::size_t kWant = 512;
  std::vector<double> to_recording, to_first_pcm, stop_to_stopped, sizes, delays;
  std::size_t most_stale = 0;
  std::size_t inserted = 0;
  int refusals = 0;
  const auto began = Clock::now();
  for (int n = 0; n < kSessions; ++n) {
    const std::string id = "session-" + std::to_string(n);
    SCOPED_TRACE(id);
    const std::uint64_t seed = 100 + static_cast<std::uint64_t>(n);
    const Expected expected = [seed](std::size_t i) { return noise_value(seed, i); };
    SessionLog log = start(id);
    ASSERT_TRUE(log.recording_at.has_value());
    refusals += log.refusals;
    feed(noise_signal(seed));
    const auto at = read_own_audio(log, expected, kWant);
    ASSERT_TRUE(at);
    const auto stop_sent = Clock::now();
    ASSERT_TRUE(helper_->send({{"type", "stop"}, {"sessionId", id}}));
    ASSERT_TRUE(read_to_end(log));
    ASSERT_EQ(log.final_type, "stopped") << log.final_event;
    const Alignment alignment = align(log.samples, *at, expected, padded());
    const auto delivered = delivery_ms(log, *writer_, alignment);
    delays.insert(delays.end(), delivered.begin(), delivered.end());
    writer_.reset();

    EXPECT_TRUE(exact(alignment));
    inserted += alignment.inserted;
    most_stale = std::max(most_stale, *at);
    to_recording.push_back(ms(*log.recording_at - log.start_sent));
    to_first_pcm.push_back(ms(log.chunk_at.front() - *log.recording_at));
    stop_to_stopped.push_back(ms(log.final_at - stop_sent));
    sizes.insert(sizes.end(), log.chunk_sizes.begin(), log.chunk_sizes.end());
  }
  const double total = ms(Clock::now() - began) / 1000.0;

  const auto recording = spread(to_recording);
  const auto first_pcm = spread(to_first_pcm);
  const auto stopped = spread(stop_to_stopped);
  const auto chunk = spread(sizes);
  const auto delay = spread(delays);
  std::printf(
      "[real capture %s] %d sessions in %.1f s (%d starts refused while the last one wound up)\n"
      "[real capture %s]   start to recording:   median %6.1f ms, worst %6.1f ms\n"
      "[real capture %s]   recording to 1st pcm: median %6.1f ms, worst %6.1f ms\n"
      "[real capture %s]   stop to stopped:      median %6.1f ms, worst %6.1f ms\n"
      "[real capture %s]   write to pcm:         median %6.1f ms, worst %6.1f ms\n"
      "[real capture %s]   samples per event:    median %.0f, max %.0f; at most %zu samples of "
      "earlier audio before a session's own; %zu zeros inserted by the server\n",
      tag(), kSessions, total, refusals, tag(), recording.median, recording.worst, tag(),
      first_pcm.median, first_pcm.worst, tag(), stopped.median, stopped.worst, tag(), delay.median,
      delay.worst, tag(), chunk.median, chunk.worst, most_stale, inserted);
  RecordProperty("start_to_recording_ms_median", std::to_string(recording.median));
  RecordProperty("start_to_recording_ms_worst", std::to_string(recording.worst));
  RecordProperty("recording_to_first_pcm_ms_median", std::to_string(first_pcm.median));
  RecordProperty("recording_to_first_pcm_ms_worst", std::to_string(first_pcm.worst));
  RecordProperty("stop_to_stopped_ms_median", std::to_string(stopped.median));
  RecordProperty("stop_to_stopped_ms_worst", std::to_string(stopped.worst));
}

INSTANTIATE_TEST_SUITE_P(Servers, RealCapture, ::testing::ValuesIn(kServerKinds), ServerKindName());

}  // namespace
}  // namespace plovern::test
