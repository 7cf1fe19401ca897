#pragma once

#include <string>

namespace plovern::test {

// The helper binary built alongside the tests.
std::string helper_path();
// The project's source folder (scripts, fixtures).
std::string source_dir();

}  // namespace plovern::test
