/*
 * Returns two paths fixed by macros when the tests are compiled.
 */
#include "support/paths.h"

namespace plovern::test {

std::string helper_path() {
  return PLOVERN_HELPER_PATH;
}
std::string source_dir() {
  return PLOVERN_SOURCE_DIR;
}

}  // namespace plovern::test
