// The ALSA device list and the opening of a chosen PCM, against a scripted
// libasound (fake_asound) whose device hints the test writes: which hints
// become devices, and that only a listed name is ever handed to snd_pcm_open.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/fake_asound/fake_asound.h"
#include "support/device_recorder.h"

namespace plovern::test {
namespace {

struct Listed {
  std::string id;
  std::string name;
  bool is_default;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& device, std::ostream* out) {
  *out << "{" << device.id << ", " << device.name << ", " << device.is_default << "}";
}

std::vector<Listed> list_alsa() {
  const ma_backend backends[] = {ma_backend_alsa};
  ma_context context{backends, 1};
  std::vector<Listed> devices;
  EXPECT_EQ(ma_context_enumerate_devices(
                &context,
                [](ma_context*, ma_device_type type, const ma_device_info* info, void* user) {
                  EXPECT_EQ(type, ma_device_type_capture);
                  static_cast<std::vector<Listed>*>(user)->push_back(
                      {info->id.alsa, info->name, info->isDefault == MA_TRUE});
                  return MA_TRUE;
                },
                &devices),
            MA_SUCCESS);
  return devices;
}

// What a Debian machine with one card and the usual plugins lists.
const std::vector<fake_asound::Hint> kMachineHints = {
    {"null", "Discard all samples (playback) or generate zero samples (capture)", nullptr},
    {"samplerate", "Rate Converter Plugin Using Samplerate Library", nullptr},
    {"pulse", "PulseAudio Sound Server", nullptr},
    {"default", "Default ALSA Output (currently PulseAudio Sound Server)", nullptr},
    {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nDirect hardware device", nullptr},
    {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC3246 Analog\nDefault Audio Device", nullptr},
    {"front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nFront output / input", "Output"},
    {"hdmi:CARD=PCH,DEV=0", "HDA Intel PCH, HDMI 0\nHDMI Audio Output", "Output"},
    {"dsnoop:CARD=USB,DEV=0", "USB Headset\nDirect sample snooping device", "Input"},
    {"plughw:CARD=USB,DEV=0", nullptr, nullptr},
};

TEST(AlsaDevices, ListsTheCardsCapturePcmsAndDefaultInHintOrder) {
  fake_asound::reset();
  fake_asound::script_hints(kMachineHints);
  const std::vector<Listed> expected = {
      {"default", "Default ALSA Output (currently PulseAudio Sound Server)", true},
      {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog, Direct hardware device", false},
      {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC3246 Analog, Default Audio Device", false},
      {"dsnoop:CARD=USB,DEV=0", "USB Headset, Direct sample snooping device", false},
      {"plughw:CARD=USB,DEV=0", "plughw:CARD=USB,DEV=0", false},  // no description: its name
  };
  EXPECT_EQ(list_alsa(), expected);
  EXPECT_EQ(fake_asound::counts().opens, 0) << "listing opens no PCM";

  fake_asound::script_hints({});
  EXPECT_EQ(list_alsa(), std::vector<Listed>{});
}

// A name too long for an id is left out rather than cut into another name;
// a description too long is cut at a character boundary.
TEST(AlsaDevices, NamesThatDoNotFitAreLeftOutAndDescriptionsCut) {
  fake_asound::reset();
  const std::string long_name = "hw:CARD=" + std::string(300, 'x');
  std::string long_description(254, 'd');
  long_description += "\xc3\xa9\xc3\xa9";  // é straddles the 255-byte limit
  fake_asound::script_hints({{long_name.c_str(), "too long", nullptr},
                             {"hw:CARD=A,DEV=0", long_description.c_str(), nullptr}});
  const std::vector<Listed> devices = list_alsa();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "hw:CARD=A,DEV=0");
  EXPECT_EQ(devices[0].name, std::string(254, 'd'));
}

// Only a listed capture PCM reaches snd_pcm_open, by its own name; anything
// else fails the open without it: a PCM name can carry a plugin's arguments.
TEST(AlsaDevices, OpensAChosenPcmOnlyWhenItIsListed) {
  const struct {
    const char* name;
    bool opens;
  } cases[] = {
      {"dsnoop:CARD=USB,DEV=0", true},
      {"default", true},
      {"front:CARD=PCH,DEV=0", false},  // playback only
      {"samplerate", false},            // a plugin, not a device
      {"file:'/tmp/plovern-not-written',raw", false},
      {"file:'/tmp/plovern-not-written',CARD=PCH", false},
      {"hw:CARD=NONE,DEV=0", false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    fake_asound::reset();
    fake_asound::script_hints(kMachineHints);
    Recorder recorder;
    ma_device_config config = capture_config(recorder);
    ma_device_id id{};
    std::strncpy(id.alsa, test_case.name, sizeof id.alsa - 1);
    config.capture.pDeviceID = &id;
    const ma_backend backends[] = {ma_backend_alsa};
    ma_context context{backends, 1};
    ma_device device{};
    const ma_result result = ma_device_init(&context, &config, &device);
    if (test_case.opens) {
      ASSERT_EQ(result, MA_SUCCESS);
      EXPECT_EQ(fake_asound::last_open_name(), test_case.name);
      ma_device_uninit(&device);
    } else {
      EXPECT_NE(result, MA_SUCCESS);
      EXPECT_EQ(fake_asound::counts().opens, 0);
    }
  }
}

}  // namespace
}  // namespace plovern::test
