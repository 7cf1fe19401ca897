/*
 * Owns one dlopen handle: open fills it, symbol looks names up through it, a move hands it on and
 * leaves the source empty, and close gives it up.
 */
#include "audio/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace plovern::audio {

DynamicLibrary DynamicLibrary::open(const char* soname) noexcept {
  DynamicLibrary library;
  // RTLD_LOCAL: the library's symbols must not satisfy anyone else's lookups
  // (a test that links a scripted ma_* implementation, another backend).
  library.handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library.handle_ == nullptr) {
    const char* reason = dlerror();
    // Building the string can throw, which would end the process in a noexcept function; the text
    // is then lost, but the null handle still reports the failure.
    try {
      library.error_ = reason != nullptr ? reason : "cannot load library";
    } catch (...) {
    }
  }
  return library;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      keep_(std::exchange(other.keep_, false)),
      error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // Gives up the current handle before it is overwritten, or it would leak.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    keep_ = std::exchange(other.keep_, false);
    error_ = std::move(other.error_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  close();
}

void* DynamicLibrary::symbol(const char* name) noexcept {
  if (handle_ == nullptr) {
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  // A successful lookup leaves error_ untouched, so an earlier failure's text remains.
  if (address == nullptr) {
    try {
      error_ = std::string("missing symbol ") + name;
    } catch (...) {
    }
  }
  return address;
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr && !keep_) {
    dlclose(handle_);
  }
  handle_ = nullptr;
}

}  // namespace plovern::audio
