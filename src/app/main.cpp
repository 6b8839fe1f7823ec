#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  quor::platform::limit_allocator_arenas();
  return quor::app::run_launcher(quor::platform::program_arguments(argc, argv));
}
