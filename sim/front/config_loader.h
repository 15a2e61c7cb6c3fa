// Loading of the front simulator's configuration (JSON, protobuf's JSON mapping of
// FrontConfig) and of its saved state (FrontState, protobuf binary). Any thread.
#pragma once

#include <string>

#include "front_config.pb.h"

namespace ltsfront {

// Reads and parses a JSON configuration file; false with *error set on failure.
bool LoadConfig(const std::string& path, FrontConfig* config, std::string* error);

// The demo configuration: next to the executable, else the installed copy (the data directory
// as seen from the installed executable), else the copy in the source tree.
std::string DefaultConfigPath();

// Reads a state file; false when it does not exist or does not parse (*error says).
bool LoadStateFile(const std::string& path, FrontState* state, std::string* error);

// Writes a state file (temporary file, then rename); false on failure.
bool SaveStateFile(const std::string& path, const FrontState& state);

}  // namespace ltsfront
