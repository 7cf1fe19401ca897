#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "wire/event_writer.h"

namespace plovern {

// What has been asked of the active session.
enum SessionRequest : std::uint32_t {
  kNone = 0,
  kStop = 1,
  kCancel = 2,
};

// The single-session controller shared by the command loop (main thread) and
// the session worker thread. Lock order: mutex_ may be held while an event is
// written (the session_active refusal), never the reverse; no lock is held
// while a thread is joined or audio is awaited.
class Helper {
 public:
  // State of one capture session, shared by the worker, the controller while
  // published, and the device callbacks (through the device's user data).
  struct CaptureContext {
    CaptureContext();  // throws std::runtime_error if the ring buffer cannot be created
    ~CaptureContext();
    CaptureContext(const CaptureContext&) = delete;
    CaptureContext& operator=(const CaptureContext&) = delete;

    static constexpr ma_uint32 kCapacityFrames = 80000;  // 5 s at 16 kHz

    ma_pcm_rb ring_buffer{};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> accepting{true};
    std::atomic<bool> stopping{false};
    std::atomic<bool> device_stopped{false};
    std::atomic<bool> overflowed{false};

    // Adds 1 to generation and wakes every waiter.
    void wake() noexcept;
    // Sleeps until generation differs from `seen` (returns at once if it does).
    void wait_for_change(std::uint64_t seen) noexcept;
  };

  Helper() = default;
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Main thread. An empty device_id records the default microphone.
  void start_session(const std::string& session_id, const std::string& device_id = {});
  void request(SessionRequest kind, const std::string& session_id);
  void reap_worker();
  void shut_down();

  // Worker thread.
  void run_session(const std::string& session_id, const std::string& device_id = {});
  void publish_capture(const std::shared_ptr<CaptureContext>& context);
  void withdraw_capture(const std::shared_ptr<CaptureContext>& context);
  void finish_session(const std::string& session_id);
  // Writes the session's final event (`stopped` or `error`). From the moment
  // it is about to be written the session counts as ended for a new start.
  void emit_final(const json& event, const std::string& session_id);
  void emit_final_error(const std::string& message, const std::string& session_id);

  // Audio thread (any thread): registered with the capture device.
  static void capture_callback(ma_device* device, void* output, const void* input,
                               unsigned int frame_count);
  static void notification_callback(const ma_device_notification* notification);

 private:
  void run_stub_session(const std::string& session_id);
  void run_capture_session(const std::string& session_id, const std::string& device_id);
  void run_session_guarded(const std::string& session_id);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<SessionRequest> request_{kNone};
  std::string active_session_id_;
  // The active session's worker is writing, or has written, its final event
  // and does nothing after it but finish_session.
  bool ending_ = false;
  std::shared_ptr<CaptureContext> capture_;
  std::thread worker_;
};

}  // namespace plovern
