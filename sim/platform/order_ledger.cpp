/*
 * Records each placed order with what the gateway reports about it, and checks the reports against
 * each other as they arrive. Status reports are laid over the stored order until a final status
 * freezes it, while execution reports add fills under a key that lets a repeat be recognised.
 * Broken rules are collected as violation texts instead of stopping the run. One mutex guards all
 * of this: the entry points take it, the Locked helpers expect it held, and changes are written to
 * the state file before it is released. Load belongs before the first order, since it merges saved
 * records into memory.
 */
#include "order_ledger.h"

#include <easylogging++.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ovra::sim {
namespace {

constexpr int kExecTypeTrade = 15;

// Identifies a fill by its exec_id, or failing that by order, price, volume and time together.
// Fills that agree in all four then count as one, and 17 digits keep prices that differ from
// printing alike.
std::string FillKey(const message::ExecRpt& r) {
  if (!r.exec_id().empty()) return "exec_id:" + r.exec_id();
  std::ostringstream s;
  s.precision(17);
  s << "order_id:" << r.order_id() << "|" << r.price() << "|" << r.volume() << "|"
    << r.transact_time();
  return s.str();
}

std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  // Whitespace stays off by default and JSON escapes control characters, so the order fits in one
  // field of a tab-separated line.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

}  // namespace

// None of these values is 0, which lets a final_status of 0 mean that the order is still open.
bool IsFinalStatus(int status) { return status == 3 || status == 5 || status == 8 || status == 12; }

OrderLedger::OrderLedger(std::string state_file) : state_file_(std::move(state_file)) {
  // Without a saved counter, a prefix from the start time keeps ids unique across runs.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The last eight digits of the time are kept: 1712345678 gives "S12345678-". Load replaces this
  // prefix with the saved one, so that the saved counter continues under it.
  id_prefix_ = "S" + std::to_string(secs % 100000000) + "-";
}

// Overwrites any cl_ord_id the caller had set. The entry exists before the id is returned, so
// reports for an order sent afterwards will find it.
std::string OrderLedger::Place(message::Order& order) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string id = id_prefix_ + std::to_string(++next_id_);
  order.set_cl_ord_id(id);
  Entry& e = orders_[id];
  e.order = order;
  SaveLocked();
  return id;
}

// The counter is not wound back, so a forgotten id is not handed out again.
void OrderLedger::Forget(const std::string& cl_ord_id) {
  std::lock_guard<std::mutex> lk(mu_);
  orders_.erase(cl_ord_id);
  SaveLocked();
}

// The caller must hold mu_ and call SaveLocked afterwards, or the violation does not reach the
// state file.
void OrderLedger::ViolationLocked(std::string text) {
  LOG(ERROR) << "ledger: " << text;
  violations_.push_back(std::move(text));
}

void OrderLedger::OnOrderStatus(const message::Order& o) {
  std::lock_guard<std::mutex> lk(mu_);
  if (o.cl_ord_id().empty()) {
    ViolationLocked("status report without cl_ord_id (order_id " + o.order_id() + ", status " +
                    std::to_string(o.status()) + ")");
    SaveLocked();
    return;
  }
  auto it = orders_.find(o.cl_ord_id());
  if (it == orders_.end()) {
    LOG(ERROR) << "status report for an order this simulator did not place: cl_ord_id "
               << o.cl_ord_id();
    // The unknown order is adopted from its first report, so later reports have an entry to be
    // checked against.
    it = orders_.emplace(o.cl_ord_id(), Entry{}).first;
    it->second.order = o;
  }
  Entry& e = it->second;
  // A final status is latched. After 3, another 3 changes nothing, a 5 is a violation, and a late
  // 1 is only logged; the stored order stays as it was in each case.
  if (e.final_status != 0) {
    if (IsFinalStatus(o.status()) && o.status() != e.final_status) {
      ViolationLocked("order " + o.cl_ord_id() + " reached two final states: " +
                      std::to_string(e.final_status) + " then " + std::to_string(o.status()));
    } else if (!IsFinalStatus(o.status())) {
      LOG(ERROR) << "ledger: status " << o.status() << " after final status " << e.final_status
                 << " for order " << o.cl_ord_id() << " ignored";
    }
    SaveLocked();
    return;
  }
  message::Order& s = e.order;
  // Only fields the report carries are copied, so a sparse report does not wipe what was placed or
  // reported earlier.
  if (o.has_status()) s.set_status(o.status());
  if (!o.order_id().empty()) s.set_order_id(o.order_id());
  if (!o.ex_ord_id().empty()) s.set_ex_ord_id(o.ex_ord_id());
  if (o.has_ord_rej_reason()) s.set_ord_rej_reason(o.ord_rej_reason());
  if (o.has_ord_rej_reason_detail()) s.set_ord_rej_reason_detail(o.ord_rej_reason_detail());
  if (o.has_filled_vwap()) s.set_filled_vwap(o.filled_vwap());
  if (o.has_transact_time()) s.set_transact_time(o.transact_time());
  if (IsFinalStatus(o.status())) e.final_status = o.status();
  SaveLocked();
}

void OrderLedger::OnExecRpt(const message::ExecRpt& r, std::uint64_t connection) {
  std::lock_guard<std::mutex> lk(mu_);
  if (r.cl_ord_id().empty()) {
    ViolationLocked("execution report without cl_ord_id (exec_type " +
                    std::to_string(r.exec_type()) + ", exec_id " + r.exec_id() + ", order_id " +
                    r.order_id() + ")");
    SaveLocked();
    return;
  }
  // Other report types carry no fill and change nothing here, so there is nothing to save.
  if (r.exec_type() != kExecTypeTrade) return;
  auto it = orders_.find(r.cl_ord_id());
  if (it == orders_.end()) {
    LOG(ERROR) << "execution report for an order this simulator did not place: cl_ord_id "
               << r.cl_ord_id();
    it = orders_.emplace(r.cl_ord_id(), Entry{}).first;
    it->second.order.set_cl_ord_id(r.cl_ord_id());
  }
  Entry& e = it->second;
  if (r.exec_id().empty())
    ViolationLocked("trade report without exec_id for order " + r.cl_ord_id());
  const std::string key = FillKey(r);
  const std::string on = " on connection " + std::to_string(connection);
  // Each fill key maps to the connection that last delivered it. A fill first seen on connection 1
  // and again on 2 is a resend, counted once; a second copy on 2 is a violation.
  auto fill = e.fills.find(key);
  if (fill == e.fills.end()) {
    e.fills.emplace(key, connection);
    e.filled += r.volume();
    if (!r.exec_id().empty()) {
      // emplace keeps an existing owner, so this yields the first order that used the exec_id, and
      // a different cl_ord_id means two orders share it.
      const auto owner = exec_owner_.emplace(r.exec_id(), r.cl_ord_id()).first;
      if (owner->second != r.cl_ord_id())
        ViolationLocked("exec_id " + r.exec_id() + " reported for order " + r.cl_ord_id() +
                        " and for order " + owner->second);
    }
    const double volume = e.order.volume();
    // An order adopted from an execution report has no known volume and skips this check. The
    // margin absorbs rounding of the sum: with volume 100, fills of 60 and 40 pass and one more
    // share fails.
    if (volume > 0 && e.filled > volume + 1e-6) {
      std::ostringstream s;
      s << "fills of order " << r.cl_ord_id() << " add up to " << e.filled
        << ", more than its volume " << volume << " (fill " << key << on << ")";
      ViolationLocked(s.str());
    }
  } else if (fill->second == connection) {
    ViolationLocked("execution report received twice for fill " + key + " of order " +
                    r.cl_ord_id() + on);
  } else {
    // Reported on a connection that was lost since: the gateway could not know whether
    // it arrived. Applied once.
    LOG(INFO) << "ledger: fill " << key << " of order " << r.cl_ord_id() << " resent" << on
              << " (first on connection " << fill->second << ")";
    // Moving the fill to this connection makes a further copy on it count as a duplicate.
    fill->second = connection;
    ++resent_;
  }
  SaveLocked();
}

message::QueryOrderRsp OrderLedger::Unfinished(const std::string* account) const {
  std::lock_guard<std::mutex> lk(mu_);
  message::QueryOrderRsp rsp;
  rsp.mutable_status()->set_code(0);
  for (const auto& [id, e] : orders_) {
    // An order that no report has yet given an order_id is left out, as are finished ones.
    if (e.final_status != 0 || e.order.order_id().empty() || IsFinalStatus(e.order.status()))
      continue;
    if (account != nullptr && e.order.account_id() != *account) continue;
    message::Order* o = rsp.add_data();
    *o = e.order;
    // The filled volume comes from the summed execution reports, not from status reports, whose
    // figure OnOrderStatus does not copy.
    o->set_filled_volume(e.filled);
  }
  return rsp;
}

bool OrderLedger::Find(const std::string& cl_ord_id, message::Order* order) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = orders_.find(cl_ord_id);
  if (it == orders_.end()) return false;
  *order = it->second.order;
  order->set_filled_volume(it->second.filled);
  return true;
}

// Recovers the order as placed by clearing what reports added. A field newly copied in
// OnOrderStatus must be cleared here as well.
bool OrderLedger::FindPlaced(const std::string& cl_ord_id, message::Order* order) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = orders_.find(cl_ord_id);
  if (it == orders_.end()) return false;
  *order = it->second.order;
  // The fields OnOrderStatus lays over the placed ones.
  order->clear_status();
  order->clear_order_id();
  order->clear_ex_ord_id();
  order->clear_ord_rej_reason();
  order->clear_ord_rej_reason_detail();
  order->clear_filled_vwap();
  order->clear_filled_volume();
  order->clear_transact_time();
  return true;
}

std::vector<LedgerOrder> OrderLedger::Orders() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<LedgerOrder> out;
  for (const auto& [id, e] : orders_) {
    LedgerOrder o;
    o.cl_ord_id = id;
    o.status = e.order.status();
    o.final_status = e.final_status;
    o.volume = e.order.volume();
    o.filled = e.filled;
    o.fills = e.fills.size();
    out.push_back(std::move(o));
  }
  return out;
}

LedgerTotals OrderLedger::Totals() const {
  std::lock_guard<std::mutex> lk(mu_);
  LedgerTotals t;
  t.orders = orders_.size();
  // Counts distinct fills; repeated deliveries show up only in resent.
  for (const auto& item : orders_) t.fills += item.second.fills.size();
  t.resent = resent_;
  return t;
}

std::vector<std::string> OrderLedger::Violations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return violations_;
}

// State file, one record per line, fields separated by tabs:
//   next <prefix> <counter>
//   order <cl_ord_id> <final_status> <filled> <Order as JSON>
//   fill <cl_ord_id> <fill key>      (loaded as received on connection 0)
//   resent <count>
//   violation <text>
void OrderLedger::SaveLocked() {
  if (state_file_.empty()) return;
  // The state is written whole to a second file and renamed over the old one, so a failure midway
  // leaves the previous state readable.
  const std::string tmp = state_file_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    // 17 digits let the filled sum read back as the same double.
    f.precision(17);
    f << "next\t" << id_prefix_ << "\t" << next_id_ << "\n";
    for (const auto& [id, e] : orders_) {
      f << "order\t" << id << "\t" << e.final_status << "\t" << e.filled << "\t" << ToJson(e.order)
        << "\n";
      for (const auto& item : e.fills) f << "fill\t" << id << "\t" << item.first << "\n";
    }
    f << "resent\t" << resent_ << "\n";
    for (const auto& v : violations_) f << "violation\t" << v << "\n";
    // Returning here skips the rename, so an incomplete file does not replace a good one.
    if (!f.flush()) {
      LOG(ERROR) << "cannot write the state file " << tmp;
      return;
    }
  }
  if (std::rename(tmp.c_str(), state_file_.c_str()) != 0)
    LOG(ERROR) << "cannot replace the state file " << state_file_;
}

bool OrderLedger::Load(std::string* error) {
  if (state_file_.empty()) return true;
  std::ifstream f(state_file_);
  if (!f) return true;  // first run: nothing saved yet
  std::lock_guard<std::mutex> lk(mu_);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Splitting stops at this many fields and the last takes the rest of the line: the JSON of an
    // order, the key of a fill. Shorter records such as resent simply end up with two.
    const std::size_t max_parts = line.rfind("order\t", 0) == 0 ? 5 : 3;
    while (parts.size() + 1 < max_parts) {
      const std::size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      parts.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    parts.push_back(line.substr(pos));
    bool ok = false;
    try {
      if (parts[0] == "next" && parts.size() == 3) {
        id_prefix_ = parts[1];
        next_id_ = std::stoll(parts[2]);
        ok = true;
      } else if (parts[0] == "order" && parts.size() == 5) {
        Entry& e = orders_[parts[1]];
        e.final_status = std::stoi(parts[2]);
        e.filled = std::stod(parts[3]);
        ok = google::protobuf::util::JsonStringToMessage(parts[4], &e.order).ok();
      } else if (parts[0] == "fill" && parts.size() == 3) {
        // Connection numbers are not saved. With 0 here, a copy arriving on a connection of
        // another number counts as a resend, not a duplicate.
        orders_[parts[1]].fills[parts[2]] = 0;
        const std::string exec_prefix = "exec_id:";
        // Exec_id owners have no record of their own and are rebuilt from the fill keys:
        // "exec_id:SSE:42" yields "SSE:42".
        if (parts[2].rfind(exec_prefix, 0) == 0)
          exec_owner_.emplace(parts[2].substr(exec_prefix.size()), parts[1]);
        ok = true;
      } else if (parts[0] == "resent" && parts.size() == 2) {
        resent_ = std::stoull(parts[1]);
        ok = true;
      } else if (parts[0] == "violation" && parts.size() == 2) {
        violations_.push_back(parts[1]);
        ok = true;
      }
    } catch (const std::exception&) {
      // The number conversions throw on malformed text, which is then reported with its line like
      // any other bad record.
      ok = false;
    }
    if (!ok) {
      *error = state_file_ + ":" + std::to_string(n) + ": unreadable record";
      return false;
    }
  }
  return true;
}

}  // namespace ovra::sim
