// HTTP/1.1 session: see session.h for the seam and limits.h for its bounds
// (431 header, 413 body, 503 budget; 400 for ambiguous framing).
#pragma once

#include <string_view>

#include "net/session.h"

namespace net {

// True when the request head at the start of `in` is complete and folds a
// field line (obs-fold: a line break followed by a space or a tab).
bool H1HeadHasObsFold(std::string_view in);

}  // namespace net
