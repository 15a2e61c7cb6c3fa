/*
 * Decodes the front's saved protobuf state into the orders and trades of one user, in two passes
 * over the same message. The order pass copies raw broker structs into FrontOrder entries and
 * indexes them by exchange order number. The trade pass depends on that index, because a trade
 * reaches its order through this number and not through the order key. Results are added to *out
 * as they are read, so after a false return it may be partly filled.
 */
#include "front_record.h"

#include <fstream>

#include "enums.pb.h"
#include "front_config.pb.h"
#include "trader_records.h"

namespace ovra::sim {
namespace {

// The gateway's order key of a front order: "FRONT_ID:SESSION_ID:ORDER_REF".
std::string OrderKey(const CSecurityFtdcOrderField& r) {
  return std::to_string(r.front_id) + ":" + std::to_string(r.session_id) + ":" +
         ReadText(r.order_ref);
}

}  // namespace

int PlatformStatusOfFront(char order_status) {
  switch (order_status) {
    case '0':
      return message::OrderStatus_Filled;
    case '1':
      return message::OrderStatus_PartiallyFilled;
    case '3':
      return message::OrderStatus_New;
    case '5':
      return message::OrderStatus_Canceled;
    case '2':
    case '4':
      return message::OrderStatus_Expired;
    default:
      return -1;
  }
}

bool ReadFrontRecord(const std::string& path, const std::string& user, FrontRecord* out,
                     std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the front's state file " + path;
    return false;
  }
  ltsfront::FrontState state;
  if (!state.ParseFromIstream(&in)) {
    *error = "the front's state file " + path + " does not parse";
    return false;
  }
  std::unordered_map<std::string, std::string> key_of_sys_id;
  for (const ltsfront::SavedOrder& saved : state.orders()) {
    // The bytes are copied over the struct below, so any other size would overrun the string or
    // leave fields unset. The check precedes the user filter: a bad record of another user fails
    // the read too.
    if (saved.record().size() != sizeof(CSecurityFtdcOrderField)) {
      *error = "an order record of " + std::to_string(saved.record().size()) + " bytes in " + path;
      return false;
    }
    if (saved.user_id() != user) continue;
    CSecurityFtdcOrderField r;
    std::memcpy(&r, saved.record().data(), sizeof r);
    const std::string key = OrderKey(r);
    FrontOrder& o = out->orders[key];
    o.status = PlatformStatusOfFront(r.order_status);
    o.volume_traded = r.volume_traded;
    o.order_sys_id = ReadText(r.order_sys_id);
    // An order without an exchange number stays in the result but is not indexed, so a trade with
    // a blank number cannot attach to it.
    if (!o.order_sys_id.empty()) key_of_sys_id[o.order_sys_id] = key;
  }
  // The user of trade i is entry i of the other list, so the loop below may index both only when
  // the lengths agree.
  if (state.trade_users_size() != state.trades_size()) {
    *error = "trades and their users differ in number in " + path;
    return false;
  }
  for (int i = 0; i < state.trades_size(); ++i) {
    const std::string& bytes = state.trades(i);
    if (bytes.size() != sizeof(CSecurityFtdcTradeField)) {
      *error = "a trade record of " + std::to_string(bytes.size()) + " bytes in " + path;
      return false;
    }
    if (state.trade_users(i) != user) continue;
    CSecurityFtdcTradeField t;
    std::memcpy(&t, bytes.data(), sizeof t);
    // Counted before the lookup, so strays are included: 5 trades with 1 stray leave 4 exec_ids.
    ++out->trades;
    auto key = key_of_sys_id.find(ReadText(t.order_sys_id));
    if (key == key_of_sys_id.end()) {
      ++out->stray_trades;
      continue;
    }
    out->orders[key->second].exec_ids.push_back(ReadText(t.exchange_id) + ":" +
                                                ReadText(t.trade_id));
  }
  return true;
}

}  // namespace ovra::sim
