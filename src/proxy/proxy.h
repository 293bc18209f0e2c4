// The program: start-up, serving and shutdown.
#pragma once

#include "proxy/instance.h"

namespace proxy {

// Runs the whole program and returns its exit status; fatal start-up errors
// end the process directly. The product passes the default options; the
// end-to-end tests' build of the proxy passes a shorter minute.
int Main(int argc, char** argv, const InstanceOptions& options = {});

}  // namespace proxy
