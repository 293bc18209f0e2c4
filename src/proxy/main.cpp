/*
 * Passes the command line on and returns the result as exit status.
 */
#include "proxy/proxy.h"

int main(int argc, char** argv) { return proxy::Main(argc, argv); }
