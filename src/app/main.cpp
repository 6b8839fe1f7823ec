#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return quor::app::run_launcher(quor::platform::program_arguments(argc, argv));
}
