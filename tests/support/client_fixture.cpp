#include "support/client_fixture.h"

#include <sstream>
#include <stdexcept>

#include "publish.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {

void publish_client(const std::string& client_dir, const std::string& out_dir,
                    const std::string& game_version, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"build",          "--key",   test_key_pair().private_key_file,
                                "--client",       client_dir, "--out",
                                out_dir,          "--game-version", game_version};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::ostringstream out, err;
  if (publish::publish_main(args, out, err) != 0) {
    throw std::runtime_error("quor_publish build failed: " + err.str());
  }
}

}  // namespace quor::test
