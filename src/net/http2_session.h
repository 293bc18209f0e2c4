// HTTP/2 session (nghttp2): see session.h for the seam and limits.h for its
// bounds (decoded header list, body cap and budget, streams in processing
// including reset ones whose handler runs, flood options, output pulled only
// while the connection's queue is under its bound).
#pragma once

#include "net/session.h"
