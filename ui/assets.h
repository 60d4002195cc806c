// The web UI embedded in the program: built by Vite, compressed and hashed at build time.
#pragma once

#include "shell/assets.h"

namespace ondix::ui {

// The table of every file of the built UI. Immutable; shared by every thread.
const shell::AssetTable& asset_table();

}  // namespace ondix::ui
