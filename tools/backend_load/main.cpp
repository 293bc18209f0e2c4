// backend_load: the ingest-backend simulator for load runs (see backend.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "backend.h"
#include "py_json.h"

int main(int argc, char** argv) {
  auto options = backendload::ParseOptions(argc, argv);
  if (!options) {
    if (options.error() == "help") {
      std::cout << backendload::Usage();
      return 0;
    }
    std::cerr << "backend_load: " << options.error() << "\n" << backendload::Usage();
    return 2;
  }
  // Every thread inherits the mask: the signals are taken by sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto backend = backendload::Backend::Start(*options);
  if (!backend) {
    std::cerr << "backend_load: " << backend.error() << "\n";
    return 1;
  }
  std::string line;
  backendload::PyJsonWriter w(line);
  w.BeginObject();
  w.Key("port");
  w.Int((*backend)->Port());
  w.Key("control_port");
  w.Int((*backend)->ControlPort());
  w.Key("cert");
  w.String((*backend)->CertFile());
  w.EndObject();
  std::cout << line << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  // Connection threads may be inside a request: end without unwinding under them.
  std::fflush(nullptr);
  _exit(0);
}
