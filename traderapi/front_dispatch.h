// The receiving half of the front link without the link: decodes the frames at the start
// of a byte buffer (front_wire.h) and turns each into the spi's callback, its record copied
// into a zeroed struct, an absent record passed as null, rsp_info passed only when the
// frame flags it. No socket, thread or timer: TraderApiImpl calls it on its API thread for
// the bytes it has read, and the front frames fuzz target calls it for its input.
//
// Private flow: a subscription answer for the private flow fixes the position; once it is
// known, a return at or before the position, or exactly 2^31 away (flow_sequence.h), is
// dropped and logged, and a return after a gap is logged and delivered. Order and trade
// returns without a record are skipped; heartbeats are skipped, and so are functions a
// front should not send (logged).
//
// Threads: one thread at a time per PrivateFlow and host (the trader API's: its API thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "front_wire.h"
#include "limited_log.h"
#include "trader_api.h"

namespace traderapi {

// Where the private flow stands; the link keeps it across its connections.
struct PrivateFlow {
  bool known = false;          // a subscription answer has fixed the position
  uint32_t last_sequence = 0;  // the last return received, or the answer's start_after
  LimitedLog log{"lines about private-flow returns", 10};  // drops and gaps
};

// A reference to a callable taking the spi; it refers to the callable, valid during the
// call it is passed to, and owns nothing.
class SpiCall {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SpiCall>>>
  SpiCall(const F& f)  // NOLINT(google-explicit-constructor): lambdas convert implicitly
      : target_(&f), invoke_([](const void* t, CSecurityFtdcTraderSpi* spi) {
          (*static_cast<const F*>(t))(spi);
        }) {}
  void operator()(CSecurityFtdcTraderSpi* spi) const { invoke_(target_, spi); }

 private:
  const void* target_;
  void (*invoke_)(const void*, CSecurityFtdcTraderSpi*);
};

// The link's side of the dispatch, called on the dispatching thread.
class FrontFrameHost {
 public:
  // A response with is_last arrived: the request it answers is no longer pending. Called
  // before the response's callback.
  virtual void OnRequestAnswered() = 0;
  // A login answer arrived: its record (null when the frame carries none) and is_last.
  // Called before OnRspUserLogin.
  virtual void OnLoginAnswer(const frontwire::LoginAnswerRecord* answer, bool last) = 0;
  // Runs call with the registered spi (or not at all, when none is).
  virtual void CallSpi(SpiCall call) = 0;
  // After each frame: false stops the dispatch (a callback closed the link or released
  // the API).
  virtual bool KeepDispatching() = 0;

 protected:
  ~FrontFrameHost() = default;
};

// Why DispatchFrontFrames returned.
enum class DispatchEnd {
  kNeedMore,   // every whole frame was dispatched; at most a partial one is left
  kMalformed,  // the next frame is malformed (*error says why): the link must close
  kStopped,    // the host's KeepDispatching returned false
};

// Dispatches the whole frames at the start of [data, data + size), oldest first.
// *consumed is the number of bytes of the frames dispatched.
DispatchEnd DispatchFrontFrames(const char* data, std::size_t size, PrivateFlow* flow,
                                FrontFrameHost& host, std::size_t* consumed, std::string* error);

}  // namespace traderapi
