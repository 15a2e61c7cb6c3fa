// Answers to order requests that the gateway refuses itself, before or instead of the
// broker: the order sent back rejected, a cancel sent back cancel-rejected.
//
// Threads: no state; any thread (the platform link's sends are safe from any thread).
#pragma once

#include <cstdint>
#include <string>

#include "td.pb.h"

// UTF-8 text of a trader API refusal code: -1, -2, -3 have texts, others the empty text.
std::string RequestFailureText(int result);
// The reject reason of an order the trader API refused with `result`: 11 (not
// connected) for -1, 1 for the others.
int32_t RequestFailureReason(int result);
// A cancel-rejected ExecRpt (reason -1, empty order_id) with the refusal code's text.
void SendCancelReject(int result, const message::Order& order);
// A cancel-rejected ExecRpt (reason -1, empty order_id) for cl_ord_id with the given text.
void SendLocalCancelReject(const std::string& cl_ord_id, const std::string& detail);

// The text of a place request refused because the login's order references are used up:
// the next one would pass INT32_MAX.
inline constexpr char kOrderRefsUsedUpText[] =
    "OVRA:order references used up: none is left above the broker's maximum order reference";
// The order sent back rejected with the given reason and text.
void SendLocalReject(message::Order& order, int32_t reason, const std::string& detail);
