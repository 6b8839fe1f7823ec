/*
 * Hands the arguments and standard streams to publish_main() and returns its exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "publish.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quor::publish::publish_main(args, std::cout, std::cerr);
}
