#pragma once

#include <nlohmann/json.hpp>

namespace plovern {

// The `devices` event: the capture devices that the sound system lists, as
// {id, isDefault, name}, in its order; an empty list when no sound system
// answers. Takes as long as the listing (bounded, about 2 s at most against
// a server that hangs). Throws only when memory runs out.
nlohmann::json devices_event();

}  // namespace plovern
