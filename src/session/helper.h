#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/session_control.h"
#include "wire/event_writer.h"

namespace plovern {

// The single-session controller shared by the command loop (main thread) and
// the session worker thread. Lock order: mutex_ may be held while an event is
// written (the session_active refusal), never the reverse; no lock is held
// while a thread is joined or audio is awaited.
//
// A worker runs the stub session itself when PLOVERN_SPEECH_STUB_TRANSCRIPT
// is set, and otherwise the capture session of `recorder`, which sees the
// controller only through SessionControl.
class Helper final : private SessionControl {
 public:
  // Both must outlive the controller.
  Helper(EventWriter& events, Recorder& recorder) : events_(events), recorder_(recorder) {}
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Main thread. An empty device_id records the default microphone. A
  // microphone armed on another device is released first (`disarmed`).
  void start_session(const std::string& session_id, const SessionOptions& options = {});
  void request(SessionRequest kind, const std::string& session_id);
  void reap_worker();
  // Main thread: `arm` and `disarm`, each answered with its event (or, for
  // arm, an error without a sessionId).
  void arm(const ArmOptions& options);
  void disarm();
  // The one way out, at end of input, after a signal, or when the output is
  // gone: cancels and joins the session, then releases an armed microphone.
  void shut_down();

  // Where the command loop (main thread) writes its answers and the session
  // (worker, through SessionControl) its events: the one writer, which keeps
  // their lines whole and in the order they were written.
  EventWriter& events() override { return events_; }

 private:
  // Worker thread.
  void run_session(const std::string& session_id, const SessionOptions& options, bool stub);
  // Main thread: false after refusing with session_active (`session_id`,
  // which may be empty); true once no session is active, having joined one
  // that was only ending.
  bool wait_until_idle(const std::string& session_id);
  void run_stub_session(const std::string& session_id);
  // Main thread: an accepted start whose worker could not be started ends
  // with the session's runtime_error.
  void abandon_start(const std::string& session_id, const std::string& message);
  void finish_session(const std::string& session_id);

  // SessionControl, for the worker's session.
  SessionRequest pending_request() const noexcept override { return request_.load(); }
  void publish_capture(std::shared_ptr<Wakeup> wakeup) override;
  void withdraw_capture(const std::shared_ptr<Wakeup>& wakeup) override;
  void emit_final(const json& event, const std::string& session_id) override;
  void emit_final_error(const std::string& message, const std::string& session_id) override;

  EventWriter& events_;
  Recorder& recorder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<SessionRequest> request_{kNone};
  std::string active_session_id_;
  // The active session's worker is writing, or has written, its final event
  // and does nothing after it but finish_session.
  bool ending_ = false;
  std::shared_ptr<Wakeup> capture_;
  std::thread worker_;
};

}  // namespace plovern
