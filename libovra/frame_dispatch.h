// The receiving half of the platform link without the link: decodes the frames buffered
// in a FrameDecoder, parses each payload by its message type and calls the matching
// handler of a LinkHandlers table. No socket, thread or timer: PlatformLink calls it on its
// I/O thread for the bytes it has read, and the fuzz target calls it for its input.
//
// Mapping: a heartbeat without payload is skipped; login, logout, order, cash, position
// and unfinished-orders messages go to their handler; any other type (a heartbeat with a
// payload included) is logged as unhandled and skipped. A payload that does not parse
// stops the dispatch as a protocol error, as does a bad length field (the caller drops
// the link). An exception thrown by a handler is logged and goes no further. Order
// payloads are parsed into one message per thread that the next frame reuses (no
// allocation per request), so a handler's message lives for its call only.
//
// Threads: one thread at a time per decoder, the one that delivers the handlers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "frame_codec.h"
#include "link_handlers.h"

namespace ovra {

// Why DispatchFrames returned.
enum class DispatchEnd {
  kNeedMore,    // every whole frame was dispatched; the decoder holds at most a partial one
  kBadLength,   // the next frame's length field is out of bounds
  kUnparsable,  // a frame's payload does not parse as its type's message
  kStopped,     // keep_going returned false
};

// Dispatches the whole frames buffered in `decoder`, oldest first. keep_going is asked
// before each frame (a handler may have ended or dropped the link).
DispatchEnd DispatchFrames(wire::FrameDecoder& decoder, const LinkHandlers& handlers,
                           const std::function<bool()>& keep_going);

// Readable name of a frame type, for log lines.
const char* FrameTypeName(std::uint32_t type);

void LogHandlerThrew(const char* what, const char* why);  // why null: not a std::exception

// Calls a registered handler through `call`; an exception it throws is logged (naming the
// handler by `what`) and does not leave this function.
template <typename F>
void CallHandler(const char* what, F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    LogHandlerThrew(what, e.what());
  } catch (...) {
    LogHandlerThrew(what, nullptr);
  }
}

}  // namespace ovra
