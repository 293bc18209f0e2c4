// HTTP/1.1 session: see session.h for the seam and limits.h for its bounds
// (431 header, 413 body, 503 budget; 400 for ambiguous framing).
#pragma once

#include "net/session.h"
