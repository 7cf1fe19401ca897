// Run-time loading of the system's sound libraries, so that the helper neither
// links them nor needs them installed: a machine without them still starts,
// answers `hello` and runs stub sessions; only opening a device fails.
//
// How a backend uses it:
//
//   struct AsoundApi {
//     decltype(&snd_pcm_open) snd_pcm_open;      // types from the -dev headers
//     decltype(&snd_strerror) snd_strerror;
//   };
//
//   const AsoundApi* asound_api() {
//     // Loaded once per process, on first use, and kept until exit: unloading
//     // a library whose threads or atexit handlers may still run is unsafe.
//     static const auto api = []() -> std::optional<AsoundApi> {
//       auto library = DynamicLibrary::open("libasound.so.2");
//       if (!library) return std::nullopt;
//       AsoundApi table{};
//       if (!library.bind(table.snd_pcm_open, "snd_pcm_open") ||
//           !library.bind(table.snd_strerror, "snd_strerror")) {
//         return std::nullopt;           // a library too old for us: no backend
//       }
//       library.keep_loaded();          // the table's pointers outlive `library`
//       return table;
//     }();
//     return api ? &*api : nullptr;
//   }
//
// A magic static like this is initialised once even when two threads open
// devices at the same time, and a failed load is not retried.
//
// Include the library's header for its types only; never call its functions
// directly, or the linker pulls the library in (the build would then fail to
// link, since the targets do not name it).
#pragma once

#include <string>

namespace plovern::audio {

class DynamicLibrary {
 public:
  // Loads `soname` (a versioned name such as "libpulse.so.0": the unversioned
  // name exists only with the -dev package). Returns an empty library when it
  // cannot be loaded; error() then says why.
  static DynamicLibrary open(const char* soname) noexcept;

  DynamicLibrary() noexcept = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();  // unloads, unless keep_loaded() was called

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // Why the last open or bind failed (empty if none did).
  const std::string& error() const noexcept { return error_; }

  // The address of `name`, or null if the library lacks it.
  void* symbol(const char* name) noexcept;

  // Looks `name` up and stores it into a function pointer of the header's type,
  // so that a signature mismatch is the header's, checked by the compiler at
  // every call site. False (and `function` null) if the library lacks it.
  template <typename Function>
  bool bind(Function*& function, const char* name) noexcept {
    void* address = symbol(name);
    // POSIX guarantees that dlsym's object pointer converts to a function pointer.
    function = reinterpret_cast<Function*>(address);
    return function != nullptr;
  }

  // Leaves the library loaded for the rest of the process even after this
  // object is gone, so that pointers bound from it stay valid.
  void keep_loaded() noexcept { keep_ = true; }

 private:
  void close() noexcept;

  void* handle_ = nullptr;
  bool keep_ = false;
  std::string error_;
};

}  // namespace plovern::audio
