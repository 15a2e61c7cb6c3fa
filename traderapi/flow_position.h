// The private flow's position kept in an API object's flow directory: one file,
// "private.flow", holding the last sequence number received as decimal text (an unsigned
// 32-bit number, flow_sequence.h). It holds nothing else (no user, no password). Called on
// the API thread, or by Release after the thread has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace traderapi {

// The position stored in flow_dir; nothing when there is none or it cannot be read. A
// negative number (-2147483648 to -1) is the same 4 bytes read as signed, as files of
// earlier versions hold after a flow passed 2147483647, and gives that unsigned number.
std::optional<uint32_t> LoadFlowPosition(const std::string& flow_dir);

// Stores the position (write to a temporary file, then rename); false on failure.
bool SaveFlowPosition(const std::string& flow_dir, uint32_t sequence_no);

}  // namespace traderapi
