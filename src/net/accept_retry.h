// How the listener waits before accepting again after an accept error.
#pragma once

#include <chrono>

#include <boost/system/error_code.hpp>

namespace net {

// 0 for errors after which the next accept may succeed at once (a client
// that gave up before it was taken, a signal); 50 ms for the others (out of
// descriptors, memory or buffers, refused by policy), which would otherwise
// come again at once and spin a core.
std::chrono::milliseconds AcceptRetryDelay(const boost::system::error_code& ec);

// EMFILE or ENFILE: the process or the system is out of file descriptors.
bool OutOfDescriptors(const boost::system::error_code& ec);

}  // namespace net
