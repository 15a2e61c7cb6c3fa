// Limits on the text fields of the platform's place and cancel requests, checked before a
// request is held, remembered, sent or answered, so an oversized field is neither kept
// nor echoed back.
//
// A field that goes to the broker (sec_id, exchange, a cancel's order_id) must fit its
// field of the broker's record as it is: not longer than the field carries and without
// a zero byte, which would end the text early and so name something else. (The order
// reference inside a cancel's order_id is held to its field by the order flow.) A field only
// the platform reads (cl_ord_id, strategy_id, account_id, symbol, order_id and ex_ord_id
// of a place request, ord_rej_reason_detail) may have at most kMaxPlatformText bytes.
// A request with a field beyond its limit is refused, never cut.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api.pb.h"
#include "td.pb.h"

// Bytes a text field that only the platform reads may have.
constexpr std::size_t kMaxPlatformText = 128;

struct TextRefusal {
  int32_t reason = 0;  // the reject reason of an order; a cancel is rejected with -1
  std::string text;    // names the field and its limit, never its content
};

// Why the place request cannot be taken as it is, or nothing.
std::optional<TextRefusal> CheckPlaceTexts(const message::Order& order);
// Why the cancel request cannot be taken as it is, or nothing.
std::optional<TextRefusal> CheckCancelTexts(const message::Order& order);
// Why the account login cannot go to the broker as it is, or nothing: broker_id,
// broker_username (also the investor id of every order and query) and broker_password
// must fit the broker's fields without a zero byte; broker_uri must have no zero byte.
std::optional<std::string> CheckLoginTexts(const message::BrokerAccount& account);
// Empties every text field of a place or cancel request that is longer than its limit,
// so the refusal sent back does not carry it.
void DropOversizedTexts(message::Order& order);
