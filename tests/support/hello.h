// The helper's answer to `hello`, as it must appear on the wire.
#pragma once

#include <string>

#include "plovern_version.h"

namespace plovern::test {

inline const std::string kHelloLine = std::string(R"({"helperVersion":")") + kHelperVersion +
                                      R"(","protocolVersion":3,"type":"hello"})";

}  // namespace plovern::test
