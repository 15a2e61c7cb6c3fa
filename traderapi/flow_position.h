// The private flow's position kept in an API object's flow directory: one file,
// "private.flow", holding the last sequence number received as decimal text. It holds
// nothing else (no user, no password). Called on the API thread, or by Release after the
// thread has ended.
#pragma once

#include <cstdint>
#include <string>

namespace traderapi {

// The position stored in flow_dir, or 0 when there is none or it cannot be read.
int32_t LoadFlowPosition(const std::string& flow_dir);

// Stores the position (write to a temporary file, then rename); false on failure.
bool SaveFlowPosition(const std::string& flow_dir, int32_t sequence_no);

}  // namespace traderapi
