// Process-wide objects created during start-up and read-only afterwards.
#pragma once

#include <memory>

#include "apm/sender/sender.h"

namespace proxy {

// The only way to the backend; set once at start-up, before serving begins.
extern std::unique_ptr<apm::sender::Sender> sender;

}  // namespace proxy
