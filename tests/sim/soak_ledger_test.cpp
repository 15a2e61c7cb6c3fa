// The soak's ledger: the rule each report must keep, the checks at the end of a run and
// the comparison with the front's record, each shown by the history of one order; and the
// reader of the front's record from a state file.
#include "soak_ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "front_config.pb.h"
#include "front_record.h"
#include "trader_records.h"

namespace ovra::sim {
namespace {

// The first five are values for an order's status. kNotConnected on the next line is a reject
// reason, so it goes in the reason argument of Status and never in the status one.
constexpr int kPendingNew = 10, kNew = 1, kFilled = 3, kCanceled = 5, kRejected = 8;
constexpr int kNotConnected = 11;
// The order_id of each report below, and the key under which FrontWith usually files the front's
// order. The ledger can match its order to the front's only when the two are equal. Its form is
// front id, session id and order ref, as the FrontRecord test shows with "1:7:12".
const std::string kKey = "1:2:3";

// Reports about order 0 of a ledger.
struct Order0 {
  SoakLedger& ledger;

  // Returns the ledger's answer, which is true when a cancel should now be sent. A reason of 0
  // leaves the field unset.
  bool Status(int status, double filled = 0, int reason = 0, const std::string& key = kKey) {
    message::Order m;
    m.set_cl_ord_id(SoakLedger::IdOf(0));
    m.set_order_id(key);
    m.set_status(status);
    m.set_filled_volume(filled);
    if (reason != 0) m.set_ord_rej_reason(reason);
    return ledger.OnStatus(m);
  }
  // An empty exec_id leaves the field unset, while an empty cl_ord_id is still set, to an empty
  // string. The connection is not part of the message: it is handed to the ledger beside it, and
  // decides whether a repeated exec_id counts as a replay or as a duplicate.
  void Trade(const std::string& exec_id, double volume, std::uint32_t connection,
             double price = 10.50, const std::string& cl_ord_id = SoakLedger::IdOf(0)) {
    message::ExecRpt r;
    r.set_cl_ord_id(cl_ord_id);
    r.set_order_id(kKey);
    r.set_exec_type(message::ExecType_Trade);
    if (!exec_id.empty()) r.set_exec_id(exec_id);
    r.set_volume(volume);
    r.set_price(price);
    ledger.OnReport(r, connection);
  }
  // True means that the cancel should be tried again, which holds only while the order is not
  // final.
  bool CancelRefused() {
    message::ExecRpt r;
    r.set_cl_ord_id(SoakLedger::IdOf(0));
    r.set_exec_type(message::ExecType_CancelRejected);
    r.set_ord_rej_reason(-1);
    return ledger.OnReport(r, 1);
  }
  // Filled at once, one trade: the whole history of a buy_fill order.
  void Fills(const std::string& exec_id, std::uint32_t connection) {
    // The traded 100 equals the filled_volume of the last status, so this history is consistent on
    // its own and a case can add one fault to it.
    Status(kPendingNew);
    Trade(exec_id, 100, connection);
    Status(kFilled, 100);
  }
};

// The cases fill this by position, so a change in the order of the fields would silently change
// what every row expects.
struct Figures {
  std::uint32_t lost, duplicated, violations, fills_resent, repeated_finals;
};

// The faults flag goes to the ledger's constructor and loosens some rules: under it a repeated
// final state or a Rejected 11 is accepted, but a trade must carry an exec_id.
struct Case {
  const char* name;
  SoakKind kind;
  bool faults;
  std::function<void(Order0&)> reports;
  Figures expected;
  const char* reason;  // a violation reason expected, or nullptr
};

// Ends the run of a ledger: the outcomes are judged first, then compared with the front's record
// if there is one, and only then is the report filled, so that it holds the findings of both
// steps. The tests call it after their last report.
ovrasim::SoakReport Check(SoakLedger& ledger, const FrontRecord* front = nullptr) {
  ledger.CheckOutcomes();
  if (front) ledger.CompareWithFront(*front);
  ovrasim::SoakReport out;
  ledger.Report(&out);
  return out;
}

bool HasReason(const ovrasim::SoakReport& r, const std::string& reason) {
  for (const auto& v : r.violation_reasons())
    if (v.reason() == reason) return true;
  return false;
}

// The reason need only be among those reported. A null reason checks nothing by itself; such a
// case relies on its violation count.
void ExpectFigures(const Case& c, const ovrasim::SoakReport& r) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(r.lost(), c.expected.lost);
  EXPECT_EQ(r.duplicated(), c.expected.duplicated);
  EXPECT_EQ(r.violations(), c.expected.violations);
  EXPECT_EQ(r.fills_resent(), c.expected.fills_resent);
  EXPECT_EQ(r.repeated_finals(), c.expected.repeated_finals);
  if (c.reason) {
    EXPECT_TRUE(HasReason(r, c.reason)) << r.DebugString();
  }
}

// Each case gets a new ledger with a single order, so no figure carries over from one row to the
// next.
TEST(SoakLedger, AppliesEachFillOnceAndKeepsOneFinalState) {
  const std::vector<Case> cases = {
      {"a fill and its replay on a later connection count once",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         // The same exec_id as on connection 1, now on connection 2: it counts in fills_resent and
         // adds no volume, so 100 traded still equals 100 filled.
         o.Trade("SSE:0000000001", 100, 2);
       },
       {0, 0, 0, 1, 0},
       nullptr},
      {"an exec_id twice on one connection is a duplicate",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 3);
         o.Trade("SSE:0000000001", 100, 3);
       },
       {0, 1, 0, 0, 0},
       nullptr},
      {"one trade under two exec_ids goes beyond the volume",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         // A new exec_id makes this a new fill, so the trades sum to 200 against a filled_volume
         // of 100. That gives both a duplicate and a violation.
         o.Trade("SSE:0000000002", 100, 2);
       },
       {0, 1, 1, 0, 0},
       "trade volumes differ from filled_volume"},
      {"with faults a trade without exec_id is a violation",
       kBuyFill,
       true,
       [](Order0& o) { o.Fills("", 1); },
       {0, 0, 1, 0, 0},
       "a trade report without exec_id"},
      {"without faults a trade needs no exec_id",
       kBuyFill,
       false,
       [](Order0& o) { o.Fills("", 1); },
       {0, 0, 0, 0, 0},
       nullptr},
      {"a trade without cl_ord_id is a violation",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         o.Trade("SSE:0000000009", 100, 1, 10.50, "");
       },
       {0, 0, 1, 0, 0},
       "a trade report without cl_ord_id"},
      {"with faults the same final state again is a repeat",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         o.Status(kFilled, 100);
       },
       {0, 0, 0, 0, 1},
       nullptr},
      {"without faults the same final state again is a violation",
       kBuyFill,
       false,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         o.Status(kFilled, 100);
       },
       {0, 0, 1, 0, 0},
       "a final state arrived twice"},
      {"two different final states",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         o.Status(kCanceled, 100);
       },
       {0, 0, 1, 0, 0},
       "a report after a different final state"},
      {"a state other than the final one after it",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Fills("SSE:0000000001", 1);
         // New is not a final state itself, yet after Filled it breaks the same rule as a second,
         // different final state.
         o.Status(kNew);
       },
       {0, 0, 1, 0, 0},
       "a report after a different final state"},
      {"an order stuck in PendingNew is lost",
       kBuyFill,
       true,
       [](Order0& o) { o.Status(kPendingNew); },
       {1, 0, 0, 0, 0},
       nullptr},
      {"with faults Rejected 11 ends any kind",
       kBuyPartial,
       true,
       [](Order0& o) { o.Status(kRejected, 0, kNotConnected); },
       {0, 0, 0, 0, 0},
       nullptr},
      {"without faults Rejected 11 is a wrong end for a fill",
       kBuyPartial,
       false,
       [](Order0& o) { o.Status(kRejected, 0, kNotConnected); },
       {0, 0, 1, 0, 0},
       "a filling order did not end Filled with its trades"},
      {"with faults Rejected for another reason is a wrong end",
       kBuyFill,
       true,
       [](Order0& o) { o.Status(kRejected, 0, 3); },
       {0, 0, 1, 0, 0},
       "a filling order did not end Filled with its trades"},
      {"a two-part fill needs both trades",
       kBuyPartial,
       true,
       [](Order0& o) {
         o.Status(kPendingNew);
         // One trade of 200 agrees with the filled_volume of 200, so the volume check has nothing
         // to find; the order fails because this kind must fill in two trades.
         o.Trade("SSE:0000000001", 200, 1, 35.00);
         o.Status(kFilled, 200);
       },
       {0, 0, 1, 0, 0},
       "a filling order did not end Filled with its trades"},
      {"a trade after Rejected",
       kBuyFill,
       true,
       [](Order0& o) {
         o.Status(kRejected, 0, kNotConnected);
         o.Trade("SSE:0000000001", 100, 1);
       },
       {0, 0, 1, 0, 0},
       "a trade after a Canceled or Rejected state"},
      {"without faults a refused cancel is a violation",
       kBuyRestCancel,
       false,
       [](Order0& o) {
         o.Status(kNew);
         o.CancelRefused();
         // The order still ends Canceled as its kind requires, which leaves the refusal as the one
         // violation.
         o.Status(kCanceled);
       },
       {0, 0, 1, 0, 0},
       "a cancel was refused"},
  };
  for (const Case& c : cases) {
    SoakLedger ledger(1, c.faults);
    // The kind must be known before the reports come, since it decides which end is right for the
    // order.
    ledger.Placed(0, c.kind);
    Order0 o{ledger};
    c.reports(o);
    ExpectFigures(c, Check(ledger));
  }
}

// Follows the return values through one resting order: the first New asks for a cancel, a refusal
// asks for another while the order is open, and nothing is asked once it is Canceled.
TEST(SoakLedger, AsksForTheCancelOfARestingOrderOnceAndItsRetryWhileNotFinal) {
  SoakLedger ledger(1, /*faults=*/true);
  ledger.Placed(0, kBuyRestCancel);
  Order0 o{ledger};
  EXPECT_FALSE(o.Status(kPendingNew));
  EXPECT_TRUE(o.Status(kNew));
  // Tells the ledger that the cancel is on its way; the New that follows must not ask for a second
  // one.
  ledger.CancelSent(0);
  EXPECT_FALSE(o.Status(kNew));  // the same New again after a reconciliation
  EXPECT_TRUE(o.CancelRefused());
  // A refused cancel does not close the order, so it stays in the open set until Canceled arrives.
  EXPECT_EQ(ledger.open().count(0), 1u);
  EXPECT_FALSE(o.Status(kCanceled));
  EXPECT_FALSE(o.CancelRefused());  // final: no retry
  EXPECT_TRUE(ledger.open().empty());
  const ovrasim::SoakReport r = Check(ledger);
  EXPECT_EQ(r.violations(), 0u) << r.DebugString();
  // Both refusals are counted, even the one after the final state, but with faults neither is a
  // violation.
  EXPECT_EQ(r.cancels_refused(), 2u);
}

// ---- against the front's record -----------------------------------------------------

FrontRecord FrontWith(const std::string& key, int status, std::int32_t traded,
                      std::vector<std::string> exec_ids) {
  FrontRecord f;
  FrontOrder& o = f.orders[key];
  o.status = status;
  o.volume_traded = traded;
  o.exec_ids = std::move(exec_ids);
  // Counted from the order's own list, because the parameter has been moved from by now.
  f.trades = o.exec_ids.size();
  return f;
}

// The four counts after the expected figures belong to the comparison with the front alone and are
// read from the report's front part.
struct FrontCase {
  const char* name;
  SoakKind kind;
  std::function<void(Order0&)> reports;
  FrontRecord front;
  Figures expected;
  std::uint32_t matched, never_received, unknown_at_platform, fills_missing;
  const char* reason;
};

// Reports and front record share kKey except where a case needs them not to meet. All cases run
// with faults, so Rejected 11 is an accepted end.
TEST(SoakLedger, HoldsEveryOrderAgainstTheFrontsRecord) {
  const std::vector<FrontCase> cases = {
      {"the same final state and trades",
       kBuyFill,
       [](Order0& o) { o.Fills("SSE:0000000001", 1); },
       FrontWith(kKey, kFilled, 100, {"SSE:0000000001"}),
       {0, 0, 0, 0, 0},
       1,
       0,
       0,
       0,
       nullptr},
      {"a trade the platform never got",
       kBuyPartial,
       [](Order0& o) {
         o.Status(kPendingNew);
         // Only 100 of the 200 arrives. The front lists two exec_ids and the platform has one, so
         // one fill is missing and counts as lost.
         o.Trade("SSE:0000000001", 100, 1, 35.00);
         o.Status(kFilled, 200);
       },
       FrontWith(kKey, kFilled, 200, {"SSE:0000000001", "SSE:0000000002"}),
       {1, 0, 1, 0, 0},
       1,
       0,
       0,
       1,
       "trade volumes differ from filled_volume"},
      {"a fill under an exec_id the front does not have",
       kBuyFill,
       [](Order0& o) { o.Fills("SSE:0000000009", 1); },
       FrontWith(kKey, kFilled, 100, {"SSE:0000000001"}),
       {1, 0, 1, 0, 0},
       1,
       0,
       0,
       1,
       "a fill under an exec_id the front does not have"},
      {"fills beyond the front's",
       kBuyPartial,
       [](Order0& o) {
         o.Status(kPendingNew);
         // Without exec_ids the fills can be held against the front's only by amount: 200 here
         // against 100 there gives one duplicate. The missing ids and the differing final state
         // together still make one violation for the order.
         o.Trade("", 100, 1, 35.00);
         o.Trade("", 100, 1, 35.00);
         o.Status(kFilled, 200);
       },
       FrontWith(kKey, kCanceled, 100, {"SSE:0000000001"}),
       {0, 1, 1, 0, 0},
       1,
       0,
       0,
       0,
       "the final state differs from the front's"},
      {"an order the front never received ends Rejected",
       kBuyFill,
       [](Order0& o) { o.Status(kRejected, 0, kNotConnected); },
       FrontRecord{},
       {0, 0, 0, 0, 0},
       0,
       1,
       0,
       0,
       nullptr},
      {"an order the front never received did not end Rejected",
       kBuyRestCancel,
       [](Order0& o) {
         // The front's only order has the key 1:2:99 and this one 1:2:3, so neither finds its
         // partner. Each side adds a violation, one for the order never received and one for the
         // order unknown here, hence 2.
         o.Status(kNew);
         o.Status(kCanceled);
       },
       FrontWith("1:2:99", kCanceled, 0, {}),
       {0, 0, 2, 0, 0},
       0,
       1,
       1,
       0,
       "an order the front never received did not end Rejected"},
      {"a resting order the platform saw canceled still rests at the front",
       kBuyRestCancel,
       [](Order0& o) {
         o.Status(kNew);
         o.Status(kCanceled);
       },
       FrontWith(kKey, kNew, 0, {}),
       {0, 0, 1, 0, 0},
       1,
       0,
       0,
       0,
       "the final state differs from the front's"},
  };
  for (const FrontCase& c : cases) {
    SCOPED_TRACE(c.name);
    SoakLedger ledger(1, /*faults=*/true);
    ledger.Placed(0, c.kind);
    Order0 o{ledger};
    c.reports(o);
    const ovrasim::SoakReport r = Check(ledger, &c.front);
    // ExpectFigures never calls the reports, so the function can be null here.
    ExpectFigures(Case{c.name, c.kind, true, nullptr, c.expected, c.reason}, r);
    EXPECT_TRUE(r.front().checked());
    EXPECT_EQ(r.front().matched(), c.matched);
    EXPECT_EQ(r.front().never_received(), c.never_received);
    EXPECT_EQ(r.front().unknown_at_platform(), c.unknown_at_platform);
    EXPECT_EQ(r.front().fills_missing(), c.fills_missing);
  }
}

// ---- the front's state file -----------------------------------------------------------

class TempFile {
 public:
  TempFile() {
    // A writable array and not a pointer to a literal, since mkstemp puts the chosen name in place
    // of the X's. The file is then opened again by path, so the descriptor is closed at once.
    char path[] = "/tmp/ovra-front-record-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    path_ = path;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  void Write(const std::string& bytes) const {
    // The stream is a temporary, so the bytes are flushed and the file closed at the end of this
    // statement, before a reader opens it. Binary mode keeps the serialized bytes unchanged.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  std::string path_;
};

// The record is stored as the raw bytes of the struct, so the reader has to be built with the same
// layout. The sys_id is what ties trades to the order; the other ids and the ref form its key.
void AddOrder(ltsfront::FrontState& s, const char* user, int front_id, int session_id,
              const char* ref, const char* sys_id, char status, int traded) {
  CSecurityFtdcOrderField r;
  // Clears the unset fields and the padding too, as all of the struct's bytes go into the file.
  std::memset(&r, 0, sizeof r);
  CopyText(r.order_ref, ref);
  CopyText(r.order_sys_id, sys_id);
  r.front_id = front_id;
  r.session_id = session_id;
  r.order_status = status;
  r.volume_traded = traded;
  ltsfront::SavedOrder* o = s.add_orders();
  o->set_user_id(user);
  o->set_record(&r, sizeof r);
}

// A trade and its user sit in two parallel lists matched by index, so both must be added together.
void AddTrade(ltsfront::FrontState& s, const char* user, const char* sys_id, const char* trade_id) {
  CSecurityFtdcTradeField t;
  std::memset(&t, 0, sizeof t);
  CopyText(t.exchange_id, "SSE");
  CopyText(t.trade_id, trade_id);
  CopyText(t.order_sys_id, sys_id);
  s.add_trades(&t, sizeof t);
  s.add_trade_users(user);
}

// Users demo and other share the ref 12, and only demo's records may come back. Of demo's three
// trades two belong to the order 1:7:12, and the one for sys_id 000000000077 has no order, so
// trades is 3 and stray_trades 1.
TEST(FrontRecord, KeysTheUsersOrdersAsTheGatewayAndNamesTradesByExchangeAndTradeId) {
  ltsfront::FrontState state;
  AddOrder(state, "demo", 1, 7, "12", "000000000001", '0', 200);
  AddOrder(state, "demo", 1, 8, "13", "000000000002", '5', 0);
  AddOrder(state, "other", 1, 9, "12", "000000000003", '0', 100);
  AddTrade(state, "demo", "000000000001", "0000000041");
  AddTrade(state, "other", "000000000003", "0000000042");
  AddTrade(state, "demo", "000000000001", "0000000043");
  AddTrade(state, "demo", "000000000077", "0000000044");
  TempFile file;
  file.Write(state.SerializeAsString());

  FrontRecord f;
  std::string error;
  ASSERT_TRUE(ReadFrontRecord(file.path(), "demo", &f, &error)) << error;
  ASSERT_EQ(f.orders.size(), 2u);
  const FrontOrder& filled = f.orders.at("1:7:12");
  EXPECT_EQ(filled.status, kFilled);
  EXPECT_EQ(filled.volume_traded, 200);
  // The ids keep the order of the file, with the other user's trade between them left out.
  EXPECT_EQ(filled.exec_ids, (std::vector<std::string>{"SSE:0000000041", "SSE:0000000043"}));
  EXPECT_EQ(f.orders.at("1:8:13").status, kCanceled);
  EXPECT_EQ(f.trades, 3u);
  EXPECT_EQ(f.stray_trades, 1u);
}

TEST(FrontRecord, RefusesAMissingOrDamagedFile) {
  std::string error;
  FrontRecord f;
  EXPECT_FALSE(ReadFrontRecord("/nonexistent/front.final", "demo", &f, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

  TempFile garbage;
  garbage.Write(std::string("\xff\xff\xff\xff not a state", 16));
  EXPECT_FALSE(ReadFrontRecord(garbage.path(), "demo", &f, &error));

  ltsfront::FrontState short_record;
  // This file parses as a valid state, but its record is 9 bytes long and not the size of the
  // order struct. It names no user, and must be refused all the same.
  short_record.add_orders()->set_record("too short");
  TempFile cut;
  cut.Write(short_record.SerializeAsString());
  // Drops the text of the earlier failures, so that the check for "9 bytes" sees only the message
  // of this call.
  error.clear();
  EXPECT_FALSE(ReadFrontRecord(cut.path(), "demo", &f, &error));
  EXPECT_NE(error.find("9 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace ovra::sim
