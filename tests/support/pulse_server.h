// A private sound server speaking the PulseAudio protocol for tests that
// capture real audio, and a writer that feeds its microphone FIFO in real time.
// Two kinds: PulseAudio itself (tests/support/pulse-server) and PipeWire with
// its PulseAudio-protocol server, as most desktops run it
// (tests/support/pipewire-server). Tests that capture run on both, through
// ::testing::ValuesIn(kServerKinds); where the servers behave differently the
// test says so (see ServerKind).
//
//   plovern::test::PulseServer server;   // started; throws if it cannot be
//   server.export_environment();         // this process's libpulse uses it
//   plovern::test::FifoWriter writer(server.fifo(), plovern::test::counter_sample);
//   writer.start();                      // 16 kHz float samples, paced
//   ...                                  // capture, then compare with counter_sample
//
// Start the writer once the capture has started (after "recording" for the
// helper binary). Audio written while nobody records waits in the FIFO and
// arrives first in the next capture, and a full FIFO (64 KiB, about 1 s) also
// throws the pipe source's pacing off: it then delivers late and slowly for a
// second or more. The writer never blocks, but it cannot undo that.
//
// For a child process (the helper binary), add server.environment() to the
// child's environment instead. One server per test suite is enough
// (a static std::unique_ptr set in SetUpTestSuite); tests that kill, pause
// or reconfigure it restart it with start().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plovern::test {

enum class ServerKind {
  kPulseAudio,
  // PipeWire 0.3.65 (Debian 12) differs in ways a client sees:
  //  - the pipe microphone runs on the graph clock: when the FIFO holds less
  //    than a graph cycle it delivers what it has and pads the cycle with
  //    zeros, so silence appears between written samples where the writer was
  //    late (the written samples still arrive once each, in order, except
  //    whole cycles the server drops when its threads miss one under load:
  //    docs/reliability.md);
  //  - suspend_source() is accepted and does nothing;
  //  - with the last source unloaded, a record stream stays connected to
  //    nothing: no data and no error.
  kPipeWire,
};

// Both kinds, for INSTANTIATE_TEST_SUITE_P.
inline constexpr ServerKind kServerKinds[] = {ServerKind::kPulseAudio, ServerKind::kPipeWire};

// "PulseAudio" or "PipeWire": for test names and messages.
const char* server_name(ServerKind kind) noexcept;

// For INSTANTIATE_TEST_SUITE_P's name generator.
struct ServerKindName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return server_name(info.param);
  }
};

// Thrown by PulseServer::pactl when the server process died while the
// command ran. PipeWire 0.3.65's PulseAudio-protocol server does so now and
// then when it unloads a pipe source that a record stream is capturing from
// (a segfault in pw_stream_queue_buffer on its data thread, one unload in
// several hundred under load): the source was then not removed, the server
// crashed, which a test of a removed source must not take for its case.
class ServerCrashed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a case that unloads a source under a running capture, again on a fresh
// server when the server crashed during it: `attempt` (given its number, from
// 1) runs until it does not throw ServerCrashed, `recover` between attempts
// brings up the fresh server, and after kServerCrashAttempts crashes the last
// one propagates. A server that keeps crashing is then a failure, not hidden.
// Only ServerCrashed leads to another attempt: every failure an attempt
// records, and any other exception, stand as they are. Run it under
// ASSERT_NO_FATAL_FAILURE to stop the test at an attempt's fatal failure.
inline constexpr int kServerCrashAttempts = 3;
void retry_on_server_crash(const std::string& what, const std::function<void(int)>& attempt,
                           const std::function<void()>& recover);

class PulseServer {
 public:
  // Starts a server in a fresh folder under $TMPDIR (or /tmp). Throws
  // std::runtime_error carrying the script's reason when it cannot start
  // (the server not installed, not answering within 10 s).
  explicit PulseServer(ServerKind kind = ServerKind::kPulseAudio);
  // Stops the server (by pid, also when paused) and removes the folder.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  ServerKind kind() const noexcept { return kind_; }
  const char* name() const noexcept { return server_name(kind_); }
  const std::string& dir() const noexcept { return dir_; }
  // The PULSE_SERVER value: "unix:<path of the socket>".
  const std::string& server() const noexcept { return server_; }
  // The microphone FIFO: float32le mono 16 kHz samples written here are what
  // the default source `mic` delivers.
  const std::string& fifo() const noexcept { return fifo_; }
  // The process id of the server clients talk to (for PipeWire its
  // PulseAudio-protocol server; the daemon and session manager behind it stay
  // until stop()), or -1 while stopped.
  int pid() const noexcept { return pid_; }

  // What a client of this server needs in its environment:
  // "PULSE_SERVER=...", "PULSE_COOKIE=...", "PULSE_CLIENTCONFIG=...".
  std::vector<std::string> environment() const;
  // Sets those variables in this process. libpulse reads them at every
  // connect, so this redirects all later device inits here.
  void export_environment() const;
  // For a helper process that must record from this server only: those
  // variables, and an ALSA configuration without devices (written into the
  // server's folder), which keeps it off the machine's own sound hardware.
  std::map<std::string, std::string> helper_environment() const;

  // (Re)starts the server in the same folder, with a fresh FIFO and a new pid.
  // The socket path stays the same. Throws like the constructor.
  void start();
  // Stops the server (SIGTERM, then SIGKILL) and every process started with
  // it, and waits until they are gone. Succeeds when already stopped.
  void stop();
  // SIGKILL to pid(), as a crash would; waits until the process is gone.
  void kill();
  // SIGSTOP / SIGCONT: a server that hangs without closing its socket.
  void pause();
  void resume();

  // Runs pactl against this server; returns its standard output. Throws
  // std::runtime_error with pactl's output when it fails, ServerCrashed when
  // it failed because the server process died.
  std::string pactl(const std::vector<std::string>& args) const;
  // pactl suspend-source mic 1|0 (a no-op on PipeWire).
  void suspend_source(bool suspend) const;
  // Unloads module-pipe-source: the `mic` source (and the FIFO) go away.
  void unload_pipe_source() const;
  // Unloads module-null-sink, so that no source is left to move streams to.
  void unload_null_sink() const;

 private:
  void unload_module(const std::string& name) const;

  ServerKind kind_;
  bool started_ = false;  // start() ran since the last stop(): processes may be left
  std::string dir_;
  std::string script_;
  std::string server_;
  std::string fifo_;
  std::vector<std::string> environment_;
  int pid_ = -1;
};

// The test signal: sample `index` is the exact float ((index mod (2^24 - 1)) + 1) / 2^24,
// never 0 (so silence and holes show), distinct over 17 minutes at 16 kHz,
// and any stretch of it tells its own position.
float counter_sample(std::uint64_t index) noexcept;
// The index of the counter sample with value `value`, modulo 2^24 - 1; -1 if it
// is not one.
std::int64_t counter_index(float value) noexcept;

// Writes samples from `signal` (called with 0, 1, 2, ...) into a FIFO, in
// chunks, from its own thread, paced to `rate` on the monotonic clock. Writes
// are non-blocking: when the pipe is full (nobody records) the writer waits and
// retries the same chunk, so nothing is lost or reordered; a writer that fell
// behind catches up at once. When the reading end goes away (the server died)
// the writer stops by itself.
class FifoWriter {
 public:
  using Signal = std::function<float(std::uint64_t)>;

  FifoWriter(std::string path, Signal signal, unsigned rate = 16000, unsigned chunk_frames = 160,
             std::chrono::seconds capacity = std::chrono::seconds(120));
  ~FifoWriter();  // stop()
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Opens the FIFO (throws std::runtime_error if it cannot) and starts writing.
  void start();
  // Stops writing, joins the thread and closes the FIFO. Idempotent.
  void stop();

  // Samples written so far (whole chunks).
  std::uint64_t frames_written() const noexcept { return written_.load(std::memory_order_acquire); }
  // When the chunk holding sample `index` was written (steady clock);
  // index < frames_written().
  std::chrono::steady_clock::time_point written_at(std::uint64_t index) const noexcept;
  // The writer met a dead pipe (EPIPE) or another write error and stopped.
  bool failed() const noexcept { return failed_.load(); }

 private:
  void run() noexcept;

  std::string path_;
  Signal signal_;
  unsigned rate_;
  unsigned chunk_frames_;
  int fd_ = -1;
  std::unique_ptr<std::atomic<std::int64_t>[]> chunk_times_;  // ns since the epoch of steady_clock
  std::size_t chunk_capacity_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace plovern::test
