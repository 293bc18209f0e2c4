// The program: start-up, serving and shutdown.
#pragma once

namespace proxy {

// Runs the whole program and returns its exit status; fatal start-up errors
// end the process directly.
int Main(int argc, char** argv);

}  // namespace proxy
