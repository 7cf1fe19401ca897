// Sessions that end on silence and watch the voice, through the helper binary
// against the private PulseAudio server, with a spoken sentence in everyday
// rooms (one recording per background, at SNR 10): after the speech, the
// room ends the session as a stop would (everything up to the end
// delivered, `"reason":"silence"`), in time; pauses shorter than the limit
// and a room without speech do not end it. The `voice` events say where the
// speech and the pause began, against where the sentence is, each after the
// `pcm` that carries its sample; a session without watchVoice writes none. A
// pre-roll that begins mid-word still ends after the speech.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/device_recorder.h"
#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"
#include "support/room_audio.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned kEndMs = 1000;
constexpr std::size_t kLead = 16000;      // the room before the speech
constexpr std::size_t kFrame = 512;       // the rule decides per 32 ms frame
constexpr std::size_t kChunk = 1600;      // and hears the audio a chunk at a time
constexpr std::size_t kPauseFrames = 10;  // a pause is 320 ms
constexpr const char* kSentence = "Please remind me to call the plumber tomorrow morning.";

struct VoiceEvent {
  bool speaking;
  std::uint64_t sample;
  std::size_t received;  // samples the session had sent when it came
};

// What a session sent while `signal` was played into its microphone.
struct Played {
  std::vector<std::int16_t> samples;
  std::vector<VoiceEvent> voice;
  std::optional<json> final_event;
  double final_ms = 0;  // when the final event was read, from the first sample written
  bool written = false;
};

// Plays `signal` (from sample `from` on) in real time into the server's
// microphone while reading the session's events, until its final event or
// `patience` after the start of the playing with all of it received.
Played play(HelperProcess& helper, PulseServer& server, const std::vector<std::int16_t>& signal,
            std::size_t from, std::chrono::milliseconds patience) {
  Played played;
  const auto began = Clock::now();
  std::thread writer([&] {
    played.written = write_paced(server.fifo(), signal.size() - from, 0,
                                 [&](std::uint64_t i) { return as_sample(signal[from + i]); });
  });
  // Past `patience`, only for audio still on its way (a slow build on a busy
  // machine delivers late), never for more than 15 s.
  const auto soft = began + patience;
  const auto hard = soft + 15s;
  while (!played.final_event) {
    const auto until = played.samples.size() >= signal.size() - from ? soft : hard;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    const std::optional<std::string> line = helper.read_line(left);
    if (!line) break;
    const json event = json::parse(*line);
    const std::string type = event.value("type", "");
    if (type == "pcm") {
      const auto chunk = decode_pcm(event.at("data").get<std::string>());
      played.samples.insert(played.samples.end(), chunk.begin(), chunk.end());
    } else if (type == "voice") {
      EXPECT_EQ(event.size(), 4u) << event.dump();
      played.voice.push_back({event.at("speaking").get<bool>(),
                              event.at("sample").get<std::uint64_t>(), played.samples.size()});
    } else {
      played.final_event = event;
      played.final_ms = to_ms(Clock::now() - began);
    }
  }
  writer.join();
  return played;
}

// The voice events alternate, from speech on, in order; each came after the
// pcm that carries its sample, and as soon as the rule could decide: a
// speech after two frames of it, a pause after 320 ms, within the chunk that
// completed them.
void expect_well_formed(const std::vector<VoiceEvent>& voice) {
  for (std::size_t k = 0; k < voice.size(); ++k) {
    SCOPED_TRACE("voice event " + std::to_string(k));
    EXPECT_EQ(voice[k].speaking, k % 2 == 0);
    if (k > 0) {
      EXPECT_GT(voice[k].sample, voice[k - 1].sample);
    }
    EXPECT_GT(voice[k].received, voice[k].sample);
    const std::size_t decided = voice[k].sample + (voice[k].speaking ? 2 : kPauseFrames) * kFrame;
    EXPECT_LE(voice[k].received, decided + kChunk + kFrame);
  }
}

// `audio` from its first sample above the digital silence around it to its
// last.
Audio trimmed(const Audio& audio) {
  const auto [first, last] = extent(audio);
  return Audio(audio.begin() + static_cast<std::ptrdiff_t>(first),
               audio.begin() + static_cast<std::ptrdiff_t>(last));
}

// The helper runs against its own server, cut off from the machine's sound.
HelperProcess launch(const PulseServer& server) {
  HelperProcess::Options options = HelperProcess::capture();
  for (const auto& [name, value] : server.helper_environment()) {
    options.env[name] = value;
  }
  return HelperProcess(options);
}

// End of input ends the helper at once, and it said nothing on stderr (a
// sanitizer would).
void expect_clean_exit(HelperProcess& helper) {
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.stderr_text(), "");
}

enum class Room { kNone, kFan, kTyping, kMusic, kBabble, kQuiet };

// `samples` of the room, at SNR 10 beside speech at -26 dBFS; the quiet
// talker's room at -60 dBFS.
Audio room(Room kind, std::size_t samples) {
  const double seconds = static_cast<double>(samples) / 16000 + 0.1;
  Audio audio;
  switch (kind) {
    case Room::kNone:
      return Audio(samples);
    case Room::kFan:
      audio = pink_noise(seconds);
      break;
    case Room::kTyping:
      audio = typing(seconds, 7);
      break;
    case Room::kMusic:
      audio = music(seconds, 30);
      break;
    case Room::kBabble:
      audio = babble(seconds);
      break;
    case Room::kQuiet:
      audio = at_level(pink_noise(seconds), -60, false);
      audio.resize(samples);
      return audio;
  }
  audio = at_level(audio, -36, false);
  audio.resize(samples);
  return audio;
}

TEST(EndOnSilence, EndsAfterTheSpeechInEveryRoomAndOnlyThen) {
  const Audio spoken_sentence = trimmed(spoken(kSentence));
  const struct {
    const char* name;
    Room room;
    std::size_t sentences;  // 0: none; more than one: 600 ms apart
    bool quiet_talker;
    bool watch_voice;
    bool ends;
  } cases[] = {
      {"no background", Room::kNone, 1, false, true, true},
      // Without watchVoice: no voice events, though the rule hears the same.
      {"a fan", Room::kFan, 1, false, false, true},
      {"typing", Room::kTyping, 1, false, true, true},
      {"music", Room::kMusic, 1, false, true, true},
      {"other people talking", Room::kBabble, 1, false, true, true},
      {"a quiet talker in a quiet room", Room::kQuiet, 1, true, true, true},
      {"pauses shorter than the limit", Room::kNone, 3, false, true, false},
      {"no speech: a fan", Room::kFan, 0, false, false, false},
      {"no speech: music", Room::kMusic, 0, false, false, false},
  };
  std::vector<double> delays;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const Audio speech = test_case.quiet_talker ? at_peak(spoken_sentence, -40)
                                                : at_level(spoken_sentence, -26, true);
    const std::size_t gap = 9600;
    const std::size_t length =
        test_case.sentences == 0
            ? 64000
            : kLead + test_case.sentences * (speech.size() + gap) + (test_case.ends ? 40000 : 0);
    Audio audio = room(test_case.room, length);
    for (std::size_t k = 0; k < test_case.sentences; ++k) {
      audio = mixed(audio, speech, kLead + k * (speech.size() + gap));
    }
    const std::vector<std::int16_t> signal = as_pcm(audio);
    const std::size_t speech_begin = kLead;
    const std::size_t speech_end =
        test_case.sentences == 0
            ? 0
            : kLead + (test_case.sentences - 1) * (speech.size() + gap) + speech.size();

    // A fresh server each time: audio written after a session ended waits in
    // the FIFO for the next one.
    PulseServer server;
    HelperProcess helper = launch(server);
    json start = {{"type", "start"}, {"sessionId", "s"}, {"endOnSilenceMs", kEndMs}};
    if (test_case.watch_voice) {
      start["watchVoice"] = true;
    }
    ASSERT_EQ(start_session_with(helper, start), json({{"type", "recording"}, {"sessionId", "s"}}));
    const Played played =
        play(helper, server, signal, 0,
             std::chrono::milliseconds(signal.size() / 16 + 1000) + (test_case.ends ? 20s : 0s));

    if (test_case.ends) {
      ASSERT_TRUE(played.final_event)
          << "still recording after " << played.samples.size() << " samples";
      EXPECT_EQ(*played.final_event,
                json({{"type", "stopped"}, {"reason", "silence"}, {"sessionId", "s"}}));
      const double delay = played.final_ms - static_cast<double>(speech_end) / 16;
      delays.push_back(delay);
      std::cout << "[ figures  ] " << test_case.name << ": `stopped` " << delay
                << " ms after the last speech sample was written (limit " << kEndMs << " ms), "
                << played.samples.size() << " samples sent\n";
      EXPECT_GE(played.samples.size(), speech_end) << "the speech was cut";
      EXPECT_LE(delay, kEndMs + 400 + 600)
          << "late (the rule allows 400 ms; 600 for a busy machine)";
    } else {
      ASSERT_TRUE(played.written);
      ASSERT_FALSE(played.final_event) << played.final_event->dump();
      EXPECT_EQ(played.samples.size(), signal.size()) << "all of the signal arrived";
      ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
      EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
    }

    if (!test_case.watch_voice) {
      EXPECT_TRUE(played.voice.empty()) << played.voice.size() << " voice events unasked for";
    } else {
      expect_well_formed(played.voice);
      ASSERT_GE(played.voice.size(), 2 * test_case.sentences);
      // Other people talking are speech too, only quieter than the user:
      // before the user speaks they are the speech, and just after it the
      // louder of them may pass for the user a little longer.
      const bool babble = test_case.room == Room::kBabble;
      if (!babble) {
        EXPECT_GE(played.voice.front().sample + kFrame, speech_begin);
        EXPECT_LE(played.voice.front().sample, speech_begin + 3200) << "200 ms late";
      }
      const VoiceEvent& pause = played.voice.back();
      EXPECT_FALSE(pause.speaking);
      EXPECT_GE(pause.sample + 4800, speech_end)
          << "the pause began 300 ms before the speech ended";
      EXPECT_LE(pause.sample, speech_end + (babble ? 16000 : 6400)) << "late";
      if (test_case.sentences > 1) {
        EXPECT_EQ(played.voice.size(), 2 * test_case.sentences)
            << "a speech and a pause per sentence";
      }
    }

    // Everything sent is the signal, in order, from its first sample.
    ASSERT_LE(played.samples.size(), signal.size());
    EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), signal.begin()));
    expect_clean_exit(helper);
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    std::cout << "[ figures  ] last speech sample written to `stopped` read, limit " << kEndMs
              << " ms: p50 " << delays[delays.size() / 2] << " ms, max " << delays.back()
              << " ms\n";
  }
}

// Push-to-talk on an armed microphone: the user was already speaking when
// the pre-roll began, at the loudest moment of a slowly spoken word, so the
// session's first audio is the word's loudest and the rest only fades. It
// still ends after the speech, and hears that speech from its first sample.
TEST(EndOnSilence, APreRollThatBeginsMidWordStillEndsAfterTheSpeech) {
  const Audio speech = at_level(trimmed(spoken("Hello.", "en-us", 80)), -26, true);
  // The loudest 10 ms from 0.5 to 0.25 s before the end of the word.
  std::size_t loudest = 0;
  double loudest_level = -200;
  for (std::size_t at = speech.size() - 8000; at + 4000 < speech.size(); at += 160) {
    const double level = level_dbfs(Audio(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                          speech.begin() + static_cast<std::ptrdiff_t>(at + 160)));
    if (level > loudest_level) {
      loudest = at;
      loudest_level = level;
    }
  }
  constexpr unsigned kPreRollMs = 500;
  const std::size_t pre_roll = kPreRollMs * 16;
  const std::size_t cut = loudest + pre_roll;  // written before the start
  Audio audio = speech;
  audio.resize(speech.size() + 40000);
  const std::vector<std::int16_t> signal = as_pcm(audio);

  PulseServer server;
  HelperProcess helper = launch(server);
  bool written = false;
  std::thread writer([&] {
    written =
        write_paced(server.fifo(), cut, 0, [&](std::uint64_t i) { return as_sample(signal[i]); });
  });
  ASSERT_TRUE(helper.send({{"type", "arm"}, {"preRollMs", kPreRollMs}}));
  EXPECT_EQ(helper.read_line(), R"({"type":"armed"})");
  writer.join();
  ASSERT_TRUE(written);
  std::this_thread::sleep_for(300ms);  // until the server has handed it all over
  ASSERT_EQ(start_session_with(helper, {{"type", "start"},
                                        {"sessionId", "s"},
                                        {"endOnSilenceMs", kEndMs},
                                        {"watchVoice", true}}),
            json({{"type", "recording"}, {"sessionId", "s"}}));
  const Played played = play(helper, server, signal, cut, 30s);

  ASSERT_TRUE(played.final_event) << "still recording after " << played.samples.size()
                                  << " samples";
  EXPECT_EQ(*played.final_event,
            json({{"type", "stopped"}, {"reason", "silence"}, {"sessionId", "s"}}));
  // The session is the pre-roll and what followed, to the sample.
  const std::size_t first = cut - pre_roll;
  ASSERT_GE(played.samples.size(), speech.size() - first) << "the speech was cut";
  EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(),
                         signal.begin() + static_cast<std::ptrdiff_t>(first)));
  expect_well_formed(played.voice);
  ASSERT_GE(played.voice.size(), 2u);
  EXPECT_LE(played.voice.front().sample, 3200u) << "the speech at the start was not heard as such";
  EXPECT_GE(played.voice.back().sample + 4800, speech.size() - first);
  expect_clean_exit(helper);
}

}  // namespace
}  // namespace plovern::test
