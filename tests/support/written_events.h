// An event writer over memory, for tests that run the command loop, the
// controller or the writer in-process and check the exact lines written.
// Header-only: it needs the writer (plovern_core), which the test support
// library does not link. Read it once the writers are done.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "wire/event_writer.h"

namespace plovern::test {

class WrittenEvents {
 public:
  EventWriter& writer() { return writer_; }
  std::ostream& stream() { return stream_; }

  std::string text() const { return stream_.str(); }

  // The complete lines, without their '\n'; an unfinished last line is left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    const std::string all = text();
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
      result.push_back(all.substr(start, end - start));
    }
    return result;
  }

 private:
  std::ostringstream stream_;
  EventWriter writer_{stream_};
};

}  // namespace plovern::test
