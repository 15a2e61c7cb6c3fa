/*
 * Calls the gateway's place and cancel handlers directly and checks what reaches the doubles:
 * insert and action records at the fake trader API, orders and execution reports at the fake
 * platform. A test first brings a session up through the fixture, then changes the one field it is
 * about and calls the handler. Many answers are compared as whole serialized messages or whole
 * records, so an extra field fails as surely as a wrong one. Order ids read
 * front:session:reference; after the fixture's default login the first order is 7:9:14. The
 * doubles keep what they saw, so loops over cases reset the platform double or remember a count.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "gateway_fixture.h"

namespace {

message::Order PlaceRequest(const std::string& cl_ord_id = "c1") {
  message::Order order;
  order.set_strategy_id("s1");
  order.set_account_id("a1");
  order.set_cl_ord_id(cl_ord_id);
  order.set_symbol("SHSE.600000");
  order.set_exchange("SHSE");
  order.set_sec_id("600000");
  order.set_position_effect(1);
  order.set_side(1);
  order.set_order_type(0);
  order.set_price(10.456);
  order.set_volume(100.9);
  order.set_sending_time(1.5);
  return order;
}

// Expected rejection details shared by the place and the cancel tests. They are compared byte for
// byte, so the encoding of this source must match that of the gateway's texts.
const char* kNotConnected = "OVRA:与柜台的连接已经断开";
const char* kTooManyPending = "OVRA:未处理请求超过许可数";
const char* kRateLimited = "OVRA:每秒发送请求数超过许可数";

}  // namespace

TEST_F(GatewayTest, PlaceOrderFillsTheInsertRecord) {
  struct Case {
    int32_t order_type, side, position_effect;
    double price;
    char price_type, direction, offset, time_condition;
    const char* limit_price;
  };
  // Direction depends on side and position effect together: side 1 buys when opening ('0') but
  // sells when closing ('1'). The fifth row pins the fallback, where an effect and a side without
  // a rule of their own go out as a closing sell.
  const Case cases[] = {
      {0, 1, 1, 10.456, '2', '0', '0', '3', "10.46"},  // open bid: buy
      {0, 2, 1, 10.0, '2', '1', '0', '3', "10.00"},    // open ask: sell
      {0, 1, 2, 9.5, '2', '1', '1', '3', "9.50"},      // close bid: sell
      {0, 2, 2, 9.5, '2', '0', '1', '3', "9.50"},      // close ask: buy
      {0, 0, 3, 9.5, '2', '1', '1', '3', "9.50"},      // other effect, other side
      {1, 1, 1, 12.34, '1', '0', '0', '3', "0.00"},    // any price: price 0
      {5, 1, 1, 7.0, '\0', '0', '0', '\0', "7.00"},    // other type: fields left zero
  };
  FakeTraderApi& api = LoggedIn();
  for (const Case& c : cases) {
    // The index of the case gives each order its own cl_ord_id, c0 to c6. A repeated one is
    // ignored by the gateway, and back() below would then return the record of the previous case.
    message::Order order = PlaceRequest("c" + std::to_string(&c - cases));
    order.set_order_type(c.order_type);
    order.set_side(c.side);
    order.set_position_effect(c.position_effect);
    order.set_price(c.price);
    on_place_order_req_cb(order);
    const auto r = api.inserts().back().record;
    SCOPED_TRACE(c.limit_price);
    EXPECT_EQ(r.price_type, c.price_type);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.offset_flag[0], c.offset);
    EXPECT_EQ(r.time_condition, c.time_condition);
    EXPECT_STREQ(r.limit_price, c.limit_price);
  }
  // The fixed fields of the last one, and the bytes left zero.
  CSecurityFtdcInputOrderField expected;
  // Zeroing the whole struct, padding included, is what makes the memcmp below meaningful. It also
  // states that price_type and time_condition, not set here, stay zero for the last case's order
  // type.
  std::memset(&expected, 0, sizeof(expected));
  CopyText(expected.broker_id, "2011");
  CopyText(expected.investor_id, "u01");
  CopyText(expected.instrument_id, "600000");
  // The first order after the login has reference 14, so the last of the seven cases has 13 + 7 =
  // 20.
  CopyText(expected.order_ref, std::to_string(13 + std::size(cases)));
  CopyText(expected.exchange_id, "SSE");
  expected.direction = '0';
  expected.offset_flag[0] = '0';
  expected.hedge_flag[0] = '1';
  CopyText(expected.limit_price, "7.00");
  expected.volume = 100;  // 100.9 cut
  expected.volume_condition = '1';
  expected.min_volume = 1;
  expected.contingent_condition = '1';
  expected.force_close_reason = '0';
  EXPECT_EQ(std::memcmp(&api.inserts().back().record, &expected, sizeof(expected)), 0);
}

// Only the order id and the status may differ from the request. Comparing the serialized bytes
// also catches a field that was dropped, added or rounded on the way back.
TEST_F(GatewayTest, PlacedOrderComesBackPendingWithEveryFieldItCarried) {
  FakeTraderApi& api = LoggedIn();
  message::Order order = PlaceRequest();
  on_place_order_req_cb(order);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  message::Order expected = PlaceRequest();
  expected.set_order_id("7:9:14");
  expected.set_status(message::OrderStatus_PendingNew);
  EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:14"), "c1");
  EXPECT_EQ(api.inserts()[0].request_id, 2);  // the login took 1
}

// Each refused insert must leave exactly one rejected order and no order id: expected sets none,
// so the serialized comparison fails if one is sent. The four cases use up references 14 to 17.
TEST_F(GatewayTest, RefusedInsertRejectsWithTheFailureText) {
  const std::pair<int, const char*> cases[] = {{TRADER_REQ_NOT_CONNECTED, kNotConnected},
                                               {TRADER_REQ_TOO_MANY_PENDING, kTooManyPending},
                                               {TRADER_REQ_RATE_LIMITED, kRateLimited},
                                               {-7, ""}};  // a result the API does not define
  FakeTraderApi& api = LoggedIn();
  // The second case reserves this same key. When its insert is refused, the gateway must put
  // "older" back rather than just erase the entry.
  g_ltsstk->flow().registry().RegisterOrderKey("7:9:15", "older");  // a mapping to restore
  for (const auto& c : cases) {
    fake_ovra::Reset();
    api.set_insert_result(c.first);
    const std::string cl_ord_id = "r" + std::to_string(c.first);
    message::Order order = PlaceRequest(cl_ord_id);
    on_place_order_req_cb(order);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u);
    message::Order expected = PlaceRequest(cl_ord_id);
    expected.set_status(message::OrderStatus_Rejected);
    expected.set_ord_rej_reason(c.first == TRADER_REQ_NOT_CONNECTED
                                    ? message::OrderRejectReason_TradingChannelNotConnected
                                    : message::OrderRejectReason_UnknownReason);
    expected.set_ord_rej_reason_detail(c.second);
    EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), expected.SerializeAsString()) << c.first;
  }
  // The keys reserved for the refused requests were taken back; the reference stays used.
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:14"), "");
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:15"), "older");
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:16"), "");
  // The double keeps its last result until told otherwise, so success has to be set again before
  // the final order.
  api.set_insert_result(TRADER_REQ_SENT);
  message::Order order = PlaceRequest("accepted");
  on_place_order_req_cb(order);
  // A refused request does not give its reference back: after 14 to 17 the accepted order gets 18.
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "7:9:18");
}

// True once the thread tid of this process is asleep in a futex wait (blocked on a lock
// another thread holds), or has set done; false after five seconds of neither.
bool BlockedOnALockOrDone(pid_t tid, const std::atomic<bool>& done) {
  // Linux shows here the system call a thread is blocked in. For a running thread the file holds
  // the word "running", so the numeric read below fails and the loop tries again. It is opened
  // anew in each round to get the current state.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done.load()) return true;
    // "NUMBER ADDRESS OPERATION ...": a futex wait, not the wake the thread sends when it
    // hands its id over.
    std::ifstream file(path);
    long number = -1;
    std::string address, operation;
    if (file >> number >> address >> operation && number == SYS_futex) {
      // The operation is the second futex argument, in hexadecimal, with flag bits from 128
      // upwards. The mask drops them: 0x80 becomes 0 and 0x189 becomes 9.
      const unsigned long op = std::stoul(operation, nullptr, 16) & 127UL;
      if (op == 0 /* FUTEX_WAIT */ || op == 9 /* FUTEX_WAIT_BITSET */) return true;
    }
    std::this_thread::yield();
  }
  // Giving up returns false instead of hanging, and the caller's EXPECT_TRUE turns that into a
  // test failure.
  return false;
}

// The platform must see PendingNew before New even when the broker's return arrives while the
// place request is still being handled. The hook forces that timing instead of hoping for it, and
// the return must still find the order's cl_ord_id.
TEST_F(GatewayTest, EarlyReturnIsNotLostAndDoesNotOvertakePendingNew) {
  FakeTraderApi& api = LoggedIn();
  std::thread api_thread;
  std::atomic<bool> delivered{false};
  api.set_on_insert([&api_thread, &delivered](const CSecurityFtdcInputOrderField& record) {
    // The insert is written (this hook runs) at the end of the place's WriteHold, and the
    // API thread delivers the first return at once, while the place request is still
    // being handled. The hook comes back only once that thread is blocked on a lock of
    // the gateway or has delivered, so the return always arrives inside the place.
    std::promise<pid_t> started;
    // The reference is copied into the thread's own string, because the thread goes on after the
    // hook has returned and must not read the record then.
    api_thread = std::thread([&started, &delivered, order_ref = std::string(record.order_ref)] {
      CSecurityFtdcOrderField order = OrderRecord(7, 9, order_ref.c_str(), '3', 0, "S1");
      // The id has to be handed over before OnRtnOrder: that call may block until the place
      // request ends, and the place request is waiting for this hook.
      started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      g_ltsstk->OnRtnOrder(&order);
      delivered.store(true);
    });
    EXPECT_TRUE(BlockedOnALockOrDone(started.get_future().get(), delivered));
  });
  message::Order order = PlaceRequest();
  on_place_order_req_cb(order);
  // The join comes after the handler has returned, when nothing holds the return back any longer,
  // and before the orders are read. Joining inside the hook could deadlock, with the thread
  // waiting for a lock that the place request holds.
  api_thread.join();
  const auto orders = fake_ovra::Orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].status(), message::OrderStatus_PendingNew);
  EXPECT_EQ(orders[1].status(), message::OrderStatus_New);
  EXPECT_EQ(orders[1].cl_ord_id(), "c1");
}

TEST_F(GatewayTest, UnsafeNumbersAreRefusedWithoutARequest) {
  struct Case {
    const char* name;
    void (*change)(message::Order&);
    int32_t reason;
  };
  // Each value lies outside what its field of the insert record can hold. 3e9 is above the 32-bit
  // maximum 2147483647, 1e20 with two decimals needs 24 characters where 16 still fit, and the
  // texts are one character longer than the 30 and 8 that are accepted below.
  const Case cases[] = {
      {"volume nan", [](message::Order& o) { o.set_volume(std::nan("")); },
       message::OrderRejectReason_IllegalVolume},
      {"volume inf",
       [](message::Order& o) { o.set_volume(std::numeric_limits<double>::infinity()); },
       message::OrderRejectReason_IllegalVolume},
      {"volume 3e9", [](message::Order& o) { o.set_volume(3e9); },
       message::OrderRejectReason_IllegalVolume},
      {"volume -3e9", [](message::Order& o) { o.set_volume(-3e9); },
       message::OrderRejectReason_IllegalVolume},
      {"price nan", [](message::Order& o) { o.set_price(std::nan("")); },
       message::OrderRejectReason_IllegalPrice},
      {"price -inf",
       [](message::Order& o) { o.set_price(-std::numeric_limits<double>::infinity()); },
       message::OrderRejectReason_IllegalPrice},
      {"price 1e20", [](message::Order& o) { o.set_price(1e20); },
       message::OrderRejectReason_IllegalPrice},
      {"sec_id 31", [](message::Order& o) { o.set_sec_id(std::string(31, '6')); },
       message::OrderRejectReason_IllegalSymbol},
      {"exchange 9", [](message::Order& o) { o.set_exchange("EXCHANGE9"); },
       message::OrderRejectReason_IllegalSymbol},
  };
  FakeTraderApi& api = LoggedIn();
  for (const Case& c : cases) {
    fake_ovra::Reset();
    message::Order order = PlaceRequest(c.name);
    c.change(order);
    on_place_order_req_cb(order);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u) << c.name;
    const auto sent = fake_ovra::Orders()[0];
    EXPECT_EQ(sent.status(), message::OrderStatus_Rejected) << c.name;
    EXPECT_EQ(sent.ord_rej_reason(), c.reason) << c.name;
    EXPECT_FALSE(sent.ord_rej_reason_detail().empty()) << c.name;
    EXPECT_FALSE(sent.has_order_id()) << c.name;
  }
  // Resetting the platform double in the loop does not clear the trader API's list, so this one
  // check covers all the cases.
  EXPECT_TRUE(api.inserts().empty());
  // The largest values that fit still go out.
  message::Order order = PlaceRequest("largest");
  // The fraction is cut before the limit counts: 2147483647.5 is above the 32-bit maximum but
  // becomes exactly that maximum. A check of the uncut value against 2147483647 would wrongly
  // refuse it.
  order.set_volume(2147483647.5);
  order.set_price(9999999999999.99);  // 16 characters
  order.set_sec_id(std::string(30, '6'));
  order.set_exchange("EXCHANGE");
  on_place_order_req_cb(order);
  ASSERT_EQ(api.inserts().size(), 1u);
  EXPECT_EQ(api.inserts()[0].record.volume, 2147483647);
  EXPECT_STREQ(api.inserts()[0].record.limit_price, "9999999999999.99");
  // A market order does not use its price: a price that would not fit is no reason.
  order = PlaceRequest("market");
  order.set_order_type(1);
  order.set_price(std::nan(""));
  on_place_order_req_cb(order);
  EXPECT_EQ(api.inserts().size(), 2u);
}

// No login has been made, so there is no session to call. The handlers must return without
// answering the platform, not even with a rejection, and without creating a trader API.
TEST_F(GatewayTest, RequestsWithoutSessionAreDropped) {
  message::Order order = PlaceRequest();
  on_place_order_req_cb(order);
  on_cancel_order_req_cb(order);
  on_query_cash_req_cb();
  message::Position position;
  on_query_position_req_cb(position);
  message::QueryOrderRsp answer;
  answer.add_data()->set_order_id("1:2:3");
  on_query_unfinished_orders_cb(answer);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  EXPECT_TRUE(fake_ovra::ExecRpts().empty());
  EXPECT_TRUE(fake_trader::All().empty());
}

TEST_F(GatewayTest, CancelSplitsTheOrderId) {
  struct Case {
    const char* order_id;
    bool sent;
    int32_t front_id, session_id;
    const char* order_ref;
  };
  // Front and session are read as leading numbers: no digits give 0, "+5x" gives 5, and a value
  // too large stops at 2147483647. The reference stays text. One trailing colon is accepted, but
  // two parts, or a fourth part with text, make the id unknown.
  const Case cases[] = {
      {"1:2:3", true, 1, 2, "3"},
      {"1:2:3:", true, 1, 2, "3"},
      {"x:y:5", true, 0, 0, "5"},
      {"-4:+5x:r", true, -4, 5, "r"},
      {"99999999999:2:3", true, 2147483647, 2, "3"},
      {"1:2", false, 0, 0, ""},
      {"1:2:3:4", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  FakeTraderApi& api = LoggedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order_id);
    fake_ovra::Reset();
    // The action list grows over the whole test, so each case compares with the count before it.
    const std::size_t before = api.actions().size();
    message::Order order;
    order.set_order_id(c.order_id);
    order.set_cl_ord_id("c9");
    order.set_sec_id("600000");
    on_cancel_order_req_cb(order);
    if (c.sent) {
      ASSERT_EQ(api.actions().size(), before + 1);
      CSecurityFtdcOrderActionField expected;
      std::memset(&expected, 0, sizeof(expected));
      CopyText(expected.broker_id, "2011");
      CopyText(expected.investor_id, "u01");
      CopyText(expected.order_ref, c.order_ref);
      expected.front_id = c.front_id;
      expected.session_id = c.session_id;
      expected.action_flag = '0';
      CopyText(expected.instrument_id, "600000");
      EXPECT_EQ(std::memcmp(&api.actions().back().record, &expected, sizeof(expected)), 0);
      EXPECT_TRUE(fake_ovra::ExecRpts().empty());
    } else {
      EXPECT_EQ(api.actions().size(), before);
      ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
      message::ExecRpt expected;
      expected.set_cl_ord_id("c9");
      expected.set_exec_type(message::ExecType_CancelRejected);
      expected.set_ord_rej_reason(message::CancelOrderRejectReason_UnknownOrder);
      // The text is matched letter by letter. This report also carries no order_id field, unlike
      // the one for a cancel that the trader API refuses.
      expected.set_ord_rej_reason_detail("unknow order");
      EXPECT_EQ(fake_ovra::ExecRpts()[0].SerializeAsString(), expected.SerializeAsString());
    }
  }
}

// A well-formed cancel that the trader API does not take is answered with one report: reason -1
// and the same texts as for a refused place. A result the API does not define gets an empty detail
// but is still reported.
TEST_F(GatewayTest, RefusedCancelSendsCancelRejected) {
  const std::pair<int, const char*> cases[] = {{TRADER_REQ_NOT_CONNECTED, kNotConnected},
                                               {TRADER_REQ_TOO_MANY_PENDING, kTooManyPending},
                                               {TRADER_REQ_RATE_LIMITED, kRateLimited},
                                               {-9, ""}};  // a result the API does not define
  FakeTraderApi& api = LoggedIn();
  for (const auto& c : cases) {
    fake_ovra::Reset();
    api.set_action_result(c.first);
    message::Order order;
    order.set_order_id("7:9:14");
    order.set_cl_ord_id("c9");
    on_cancel_order_req_cb(order);
    ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
    message::ExecRpt expected;
    expected.set_cl_ord_id("c9");
    // Setting an empty string is not the same as leaving the field unset: the field is then
    // present in the serialized bytes, and the comparison below expects it there.
    expected.set_order_id("");
    expected.set_exec_type(message::ExecType_CancelRejected);
    expected.set_ord_rej_reason(-1);
    expected.set_ord_rej_reason_detail(c.second);
    const auto sent = fake_ovra::ExecRpts()[0];
    EXPECT_TRUE(sent.has_order_id());
    EXPECT_EQ(sent.SerializeAsString(), expected.SerializeAsString()) << c.first;
  }
}

namespace {

std::string Mib() { return std::string(1 << 20, 'x'); }

// Holds only literals and a plain function pointer, to which a lambda without captures converts.
// Copies made by gtest stay small, and the long strings are built only when a case runs.
struct TextCase {
  const char* name;
  void (*change)(message::Order&);
  int32_t reason;
  const char* text;
};

// Found by gtest through the argument's namespace, so it must stay in the same namespace as
// TextCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kTextCases[] = {
    {"strategy_id 1 MiB", [](message::Order& o) { o.set_strategy_id(Mib()); },
     message::OrderRejectReason_UnknownReason, "OVRA:strategy_id longer than 128 bytes"},
    {"cl_ord_id 1 MiB", [](message::Order& o) { o.set_cl_ord_id(Mib()); },
     message::OrderRejectReason_UnknownReason, "OVRA:cl_ord_id longer than 128 bytes"},
    {"account_id 129", [](message::Order& o) { o.set_account_id(std::string(129, 'a')); },
     message::OrderRejectReason_UnknownReason, "OVRA:account_id longer than 128 bytes"},
    {"symbol 1 MiB", [](message::Order& o) { o.set_symbol(Mib()); },
     message::OrderRejectReason_UnknownReason, "OVRA:symbol longer than 128 bytes"},
    {"detail 1 MiB", [](message::Order& o) { o.set_ord_rej_reason_detail(Mib()); },
     message::OrderRejectReason_UnknownReason, "OVRA:ord_rej_reason_detail longer than 128 bytes"},
    {"sec_id 1 MiB", [](message::Order& o) { o.set_sec_id(Mib()); },
     message::OrderRejectReason_IllegalSymbol, "OVRA:sec_id longer than 30 characters"},
    {"sec_id with a zero byte",
     [](message::Order& o) {
       // The literal is split because "\01" would be read as a single octal escape. The explicit
       // length 8 (six digits, the zero byte, one digit) keeps what follows the zero, which the
       // constructor without a length would cut off.
       o.set_sec_id(
           std::string("600000\0"
                       "1",
                       8));
     },
     message::OrderRejectReason_IllegalSymbol, "OVRA:sec_id contains a zero byte"},
    {"exchange with a zero byte",
     [](message::Order& o) { o.set_exchange(std::string("SZSE\0", 5)); },
     message::OrderRejectReason_IllegalSymbol, "OVRA:exchange contains a zero byte"},
};

// Each case on a fresh session; held: the place request arrives before the platform's
// unfinished-orders answer and waits for it.
class TextLimitTest : public GatewayTest,
                      public ::testing::WithParamInterface<std::tuple<bool, TextCase>> {};

}  // namespace

TEST_P(TextLimitTest, FieldBeyondItsLimitIsRefusedWithoutEchoingIt) {
  const auto& [held, c] = GetParam();
  FakeTraderApi& api = Connect();
  // When held, the answer is left out here and given only after the place request. Both ways must
  // end in the same single rejection, with no PendingNew before it.
  if (!held) NothingUnfinished();
  LoginOk();
  message::Order order = PlaceRequest();
  c.change(order);
  // Only the case with the huge cl_ord_id is false here. Its rejection must come back with an
  // empty cl_ord_id, while the others must still name "c1".
  const bool named = order.cl_ord_id().size() <= 128;
  on_place_order_req_cb(order);
  if (held) NothingUnfinished();
  EXPECT_TRUE(api.inserts().empty());
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  const message::Order sent = fake_ovra::Orders()[0];
  EXPECT_EQ(sent.status(), message::OrderStatus_Rejected);
  EXPECT_EQ(sent.ord_rej_reason(), c.reason);
  EXPECT_EQ(sent.ord_rej_reason_detail(), c.text);
  EXPECT_LT(sent.ByteSizeLong(), 512u);  // the huge field is not sent back
  // Fields within their limits still name the order.
  EXPECT_EQ(sent.cl_ord_id(), named ? "c1" : "");
}

// Every text case runs twice, held and answered, which makes 16 tests from 8 cases.
INSTANTIATE_TEST_SUITE_P(Fields, TextLimitTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kTextCases)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, TextCase>>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ, hence the suffix: "symbol 1 MiB held" becomes
                           // symbol_1_MiB_held.
                           return TestNameOf(std::string(std::get<1>(info.param).name) +
                                             (std::get<0>(info.param) ? " held" : " answered"));
                         });

TEST_F(GatewayTest, EveryTextFieldOfTheSchemaHasALimit) {
  // The place path reads its text fields through a table of accessors: a string field
  // the table lacks would reach the broker or be echoed back unchecked.
  FakeTraderApi& api = LoggedIn();
  const google::protobuf::Descriptor* descriptor = message::Order::descriptor();
  int checked = 0;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_STRING) continue;
    SCOPED_TRACE(field->name());
    fake_ovra::Reset();
    message::Order order = PlaceRequest("c" + std::to_string(i));
    // Reflection sets the field through its descriptor, so a string field added to the schema is
    // tried here without a new case.
    order.GetReflection()->SetString(&order, field, Mib());
    on_place_order_req_cb(order);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u);
    const message::Order sent = fake_ovra::Orders()[0];
    EXPECT_EQ(sent.status(), message::OrderStatus_Rejected);
    // rfind with position 0 looks only at the start, so this is a prefix test. The limit itself is
    // left out because it differs between fields.
    EXPECT_EQ(sent.ord_rej_reason_detail().rfind("OVRA:" + field->name() + " longer than ", 0), 0u)
        << sent.ord_rej_reason_detail();
    EXPECT_LT(sent.ByteSizeLong(), 512u);
    ++checked;
  }
  // A new string field in the schema changes this count, which must then be raised along with the
  // gateway's table.
  EXPECT_EQ(checked, 9);  // the schema's string fields, so the loop cannot pass empty
  EXPECT_TRUE(api.inserts().empty());
}

TEST_F(GatewayTest, TextFieldsAtTheirLimitsGoOutWhole) {
  FakeTraderApi& api = LoggedIn();
  // 128 bytes is the largest length accepted; the text cases above show 129 being refused. The 30
  // characters of sec_id likewise sit right at their limit.
  message::Order order = PlaceRequest(std::string(128, 'c'));
  order.set_strategy_id(std::string(128, 's'));
  order.set_sec_id(std::string(30, '6'));
  on_place_order_req_cb(order);
  ASSERT_EQ(api.inserts().size(), 1u);
  EXPECT_EQ(ReadText(api.inserts()[0].record.instrument_id), std::string(30, '6'));
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_PendingNew);
  EXPECT_EQ(fake_ovra::Orders()[0].strategy_id(), std::string(128, 's'));
}

TEST_F(GatewayTest, UnknownFieldsOfAPlaceRequestAreNotEchoed) {
  // The place path looks for unknown fields at the Order's top level only: a message field
  // added to Order could hide some below it.
  const google::protobuf::Descriptor* descriptor = message::Order::descriptor();
  // Guards the assumption above: it fails as soon as the schema gets a message field, and the
  // gateway's search for unknown fields must then go deeper.
  for (int i = 0; i < descriptor->field_count(); ++i)
    EXPECT_NE(descriptor->field(i)->type(), google::protobuf::FieldDescriptor::TYPE_MESSAGE)
        << descriptor->field(i)->name();
  LoggedIn();
  message::Order order = PlaceRequest();
  // Protobuf keeps fields it does not know and writes them out again, so copying the request into
  // the answer would send this mebibyte back. The order itself must still be accepted.
  order.GetReflection()->MutableUnknownFields(&order)->AddLengthDelimited(
      999, std::string(1 << 20, 'u'));
  on_place_order_req_cb(order);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_PendingNew);
  EXPECT_LT(fake_ovra::Orders()[0].ByteSizeLong(), 512u);
}

TEST_F(GatewayTest, CancelTextFieldsBeyondTheirLimitsAreRefused) {
  struct Case {
    const char* name;
    std::string order_id, cl_ord_id, sec_id;
    const char* text;
  };
  // The reference of 20 characters makes an order_id of only 24 bytes, well within 128, so the
  // reference needs a limit of its own. The literals with a zero byte are split and given a length
  // for the same reason as in the place cases.
  const Case cases[] = {
      {"cl_ord_id 1 MiB", "7:9:14", std::string(1 << 20, 'c'), "600000",
       "OVRA:cl_ord_id longer than 128 bytes"},
      {"order_id 1 MiB", "7:9:" + std::string(1 << 20, '1'), "c9", "600000",
       "OVRA:order_id longer than 128 bytes"},
      {"order_id with a zero byte",
       std::string("7:9:1\0"
                   "4",
                   7),
       "c9", "600000", "OVRA:order_id contains a zero byte"},
      {"reference of 20 characters", "7:9:" + std::string(20, '1'), "c9", "600000",
       "OVRA:order reference of order_id longer than 19 characters"},
      {"sec_id with a zero byte", "7:9:14", "c9",
       std::string("600000\0"
                   "1",
                   8),
       "OVRA:sec_id contains a zero byte"},
      {"sec_id 31", "7:9:14", "c9", std::string(31, '6'), "OVRA:sec_id longer than 30 characters"},
  };
  FakeTraderApi& api = LoggedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ovra::Reset();
    message::Order order;
    order.set_order_id(c.order_id);
    order.set_cl_ord_id(c.cl_ord_id);
    order.set_sec_id(c.sec_id);
    on_cancel_order_req_cb(order);
    ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
    message::ExecRpt expected;
    // The cl_ord_id comes back only if it is within its own limit, so just the first case expects
    // it empty. The order_id is sent empty in each case, even where it was valid.
    expected.set_cl_ord_id(c.cl_ord_id.size() <= 128 ? c.cl_ord_id : "");
    expected.set_order_id("");
    expected.set_exec_type(message::ExecType_CancelRejected);
    expected.set_ord_rej_reason(-1);
    expected.set_ord_rej_reason_detail(c.text);
    EXPECT_EQ(fake_ovra::ExecRpts()[0].SerializeAsString(), expected.SerializeAsString());
  }
  EXPECT_TRUE(api.actions().empty());
  // A reference of 19 characters fits its field and goes out whole.
  message::Order order;
  order.set_order_id("7:9:" + std::string(19, '1'));
  order.set_cl_ord_id("c9");
  on_cancel_order_req_cb(order);
  ASSERT_EQ(api.actions().size(), 1u);
  EXPECT_EQ(ReadText(api.actions()[0].record.order_ref), std::string(19, '1'));
}

namespace {

struct OrderRefCase {
  const char* max_order_ref;
  // Three orders are requested in each case, so those not listed here must be rejected. An empty
  // list means that none goes out.
  std::vector<std::string> placed;  // references of the orders that go out
};

void PrintTo(const OrderRefCase& c, std::ostream* os) {
  *os << "max order reference " << c.max_order_ref;
}

// The first reference is the maximum plus 2. From 2147483644 that gives 2147483646, then
// 2147483647, and the third request is refused; from 2147483645 only one is left. A maximum that
// does not fit 32 bits leaves none.
const OrderRefCase kOrderRefCases[] = {
    {"2147483644", {"2147483646", "2147483647"}},
    {"2147483645", {"2147483647"}},
    {"2147483646", {}},  // the first would be 2^31
    {"2147483647", {}},
    {"99999999999", {}},
    {"-5", {"2", "3", "4"}},  // counted from 0, never negative
};

// Each case logs in afresh with its maximum order reference.
class OrderRefLimitTest : public GatewayTest, public ::testing::WithParamInterface<OrderRefCase> {};

}  // namespace

TEST_P(OrderRefLimitTest, ReferencesStopAtTheLargestInsteadOfWrapping) {
  const OrderRefCase& c = GetParam();
  FakeTraderApi& api = Connect();
  NothingUnfinished();
  LoginOk(7, 9, c.max_order_ref);
  for (int i = 0; i < 3; ++i) {
    message::Order order = PlaceRequest("c" + std::to_string(i));
    on_place_order_req_cb(order);
  }
  std::vector<std::string> placed;
  // The references are compared as text, the form in which they go out, so a wrapped, negative one
  // would show up here.
  for (const auto& insert : api.inserts()) placed.push_back(ReadText(insert.record.order_ref));
  EXPECT_EQ(placed, c.placed);
  ASSERT_EQ(fake_ovra::Orders().size(), 3u);
  // The platform gets one order per request, in request order, so the rejections start right after
  // those that went out.
  for (std::size_t i = c.placed.size(); i < 3; ++i) {
    const message::Order sent = fake_ovra::Orders()[i];
    EXPECT_EQ(sent.status(), message::OrderStatus_Rejected);
    EXPECT_EQ(sent.ord_rej_reason(), message::OrderRejectReason_UnknownReason);
    EXPECT_EQ(sent.ord_rej_reason_detail(), kOrderRefsUsedUpText);
  }
  // The log line comes once per login, not once per refusal: three refused orders still give one
  // line, and a login with references to spare gives none.
  EXPECT_EQ(ErrorLines("order references of this login are used up"),
            c.placed.size() < 3 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(MaxOrderRefs, OrderRefLimitTest, ::testing::ValuesIn(kOrderRefCases),
                         [](const ::testing::TestParamInfo<OrderRefCase>& info) {
                           // TestNameOf spells out the minus sign, so "max -5" becomes max_minus5
                           // and not a name that hides the sign.
                           return TestNameOf(std::string("max ") + info.param.max_order_ref);
                         });
