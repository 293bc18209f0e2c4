// The proxy with a shorter minute, for end-to-end tests only: the tick comes
// from QV_TEST_TICK_MS. The product binary has no way to change it.
#include <chrono>
#include <cstdlib>

#include "proxy/proxy.h"

int main(int argc, char** argv) {
  proxy::InstanceOptions options;
  if (const char* ms = std::getenv("QV_TEST_TICK_MS"); ms != nullptr && std::atoi(ms) > 0)
    options.tick = std::chrono::milliseconds(std::atoi(ms));
  return proxy::Main(argc, argv, options);
}
