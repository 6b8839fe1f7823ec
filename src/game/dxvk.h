#pragma once
// The player's renderer choice: DXVK's d3d9.dll placed next to engine.exe, or removed.
#include <string>

namespace quor::game {

// Enabled: copies client_dir/dxvk/d3d9.dll to client_dir/d3d9.dll when the target is missing or
// of another size. Disabled: deletes client_dir/d3d9.dll. Reports nothing; does nothing without a
// folder (an empty client_dir).
void apply_dxvk(const std::string& client_dir, bool enabled);

}  // namespace quor::game
