// The commands that send a request to the gateway: login, order, resend, cancel,
// query-order, cash, positions, logout.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "msgtype.pb.h"
#include "sim_command_table.h"

namespace ovra::sim {
namespace {

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Takes the whole word or nothing: for "10.5x" strtod stops at the x, end is not the end of the
// text, and the word is refused. Negative values and NaN fail the last comparison.
bool ParseDouble(const std::string& s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && *v >= 0;
}

// A name from `names` or its number.
bool ParseCode(const std::string& s, const std::map<std::string, int>& names, int* v) {
  // The word is lowered first, so the keys of the maps must be written in lower case.
  auto it = names.find(Lower(s));
  if (it != names.end()) {
    *v = it->second;
    return true;
  }
  // Numbers are compared as text against the codes in the map: "1" is a side, but "01" and "7" are
  // not.
  for (const auto& [name, code] : names)
    if (std::to_string(code) == s) {
      *v = code;
      return true;
    }
  return false;
}

// Two names may share a code; "bid" and "buy" both give 1.
const std::map<std::string, int> kSides = {{"bid", 1}, {"buy", 1}, {"ask", 2}, {"sell", 2}};
const std::map<std::string, int> kEffects = {
    {"open", 1}, {"close", 2}, {"closetoday", 3}, {"closeyesterday", 4}};
const std::map<std::string, int> kOrderTypes = {{"lmt", 0},  {"boc", 1}, {"bop", 2}, {"b5tc", 3},
                                                {"b5tl", 4}, {"ioc", 5}, {"fok", 6}, {"aon", 7},
                                                {"mtl", 8},  {"exe", 9}};

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sends and reports in one step; msg may be null for a request without a body, as cash and logout
// do.
CommandResult Send(CommandContext& c, std::uint32_t type, const google::protobuf::MessageLite* msg,
                   const std::string& what) {
  return c.service.Send(type, msg) ? Ok(what) : NotLoggedIn();
}

// The order of `order EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME` into *o. Returns why a
// field does not parse, or "" when *o is set.
std::string ParseOrder(const std::vector<std::string>& words, message::Order* o) {
  // Reads words[1] to words[7], which exist because the order row demands exactly seven arguments.
  // Everything is parsed before the first setter, so a failure leaves *o untouched.
  int side = 0, effect = 0, type = 0;
  double price = 0, volume = 0;
  if (!ParseCode(words[3], kSides, &side)) return "bad side " + words[3];
  if (!ParseCode(words[4], kEffects, &effect)) return "bad position effect " + words[4];
  if (!ParseCode(words[5], kOrderTypes, &type)) return "bad order type " + words[5];
  if (!ParseDouble(words[6], &price)) return "bad price " + words[6];
  // A volume of zero is refused here, while a price of zero is accepted.
  if (!ParseDouble(words[7], &volume) || volume <= 0) return "bad volume " + words[7];
  o->set_exchange(words[1]);
  o->set_sec_id(words[2]);
  o->set_symbol(words[1] + "." + words[2]);
  o->set_side(side);
  o->set_position_effect(effect);
  o->set_order_type(type);
  o->set_price(price);
  o->set_volume(volume);
  return "";
}

// cancel and query-order: the placed order's key fields in a request of `type`.
CommandResult SendOrderKey(CommandContext& c, const CommandCall& call, std::uint32_t type) {
  // The ledger's order is only a source: price, volume and order type are left out of the request.
  // The order_id is the one the ledger holds at this moment.
  message::Order placed;
  if (!c.ledger.Find(call.words[1], &placed)) return Fail("no order " + call.words[1]);
  message::Order o;
  o.set_strategy_id(placed.strategy_id());
  o.set_account_id(placed.account_id());
  o.set_cl_ord_id(placed.cl_ord_id());
  o.set_order_id(placed.order_id());
  o.set_exchange(placed.exchange());
  o.set_sec_id(placed.sec_id());
  o.set_symbol(placed.symbol());
  o.set_side(placed.side());
  o.set_position_effect(placed.position_effect());
  return Send(c, type, &o,
              call.name() + " cl_ord_id=" + o.cl_ord_id() + " order_id=" + o.order_id());
}

}  // namespace

CommandResult RunLogin(CommandContext& c, const CommandCall& call) {
  const auto& w = call.words;
  message::BrokerAccount a;
  // Without ACCOUNT_ID the user name serves as the account: "login URI 9999 u1 pw" uses account
  // u1.
  a.set_account_id(call.argc() == 5 ? w[5] : w[3]);
  a.set_broker_uri(w[1]);
  a.set_broker_id(w[2]);
  a.set_broker_username(w[3]);
  a.set_broker_password(w[4]);
  // The account is stored before the send, so it remains set for later orders even if no gateway
  // is logged in.
  c.account_id = a.account_id();
  c.service.SetGatewayAccount(a.account_id());
  return Send(c, message::MT_LOGIN_REQ, &a, "login account_id=" + a.account_id());
}

CommandResult RunOrder(CommandContext& c, const CommandCall& call) {
  message::Order o;
  if (std::string why = ParseOrder(call.words, &o); !why.empty()) return Fail(why);
  o.set_strategy_id("sim");
  o.set_account_id(c.account_id);
  o.set_sending_time(NowSeconds());
  // The order enters the ledger before it is sent, because a report on it can arrive on the
  // service's I/O thread before this function goes on. If the send fails, Forget takes it out
  // again, so the ledger holds no order that never left.
  const std::string id = c.ledger.Place(o);
  if (!c.service.Send(message::MT_PLACE_ORDER_REQ, &o)) {
    c.ledger.Forget(id);
    return NotLoggedIn();
  }
  return Ok("order cl_ord_id=" + id);
}

// Uses FindPlaced, not the Find of cancel and query-order, because the repeat must carry the
// fields of the original place request.
CommandResult RunResend(CommandContext& c, const CommandCall& call) {
  message::Order o;
  if (!c.ledger.FindPlaced(call.words[1], &o)) return Fail("no order " + call.words[1]);
  return Send(c, message::MT_PLACE_ORDER_REQ, &o, "resend cl_ord_id=" + o.cl_ord_id());
}

CommandResult RunCancel(CommandContext& c, const CommandCall& call) {
  return SendOrderKey(c, call, message::MT_CANCEL_ORDER_REQ);
}

CommandResult RunQueryOrder(CommandContext& c, const CommandCall& call) {
  return SendOrderKey(c, call, message::MT_QUERY_ORDER_REQ);
}

CommandResult RunCash(CommandContext& c, const CommandCall&) {
  return Send(c, message::MT_QUERY_CASH_REQ, nullptr, "cash");
}

// Without SEC_ID the field stays unset and the request names the account alone.
CommandResult RunPositions(CommandContext& c, const CommandCall& call) {
  message::Position p;
  p.set_account_id(c.account_id);
  if (call.argc() == 1) p.set_sec_id(call.words[1]);
  return Send(c, message::MT_QUERY_POSITION_REQ, &p, "positions");
}

CommandResult RunLogout(CommandContext& c, const CommandCall&) {
  return Send(c, message::MT_LOGOUT_REQ, nullptr, "logout");
}

}  // namespace ovra::sim
