// The front simulator's fault-injection controls and its per-exchange numbering, seen
// through the trader API as a gateway sees them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "front_config.pb.h"
#include "trader_api_fixture.h"

namespace {

using namespace traderapi_test;

// Adds request helpers that hand back the API's own return code, so a test can assert
// TRADER_REQ_SENT, and a filter that picks recorded answers by request id. The tests set faults
// through sim_->Command, send requests through a Client, wait until its recorder holds enough
// events of a kind, and then compare them. The recorder's counts run over the client's whole life,
// so a wait names the total so far, not the number of new events.
class FrontSimTest : public TraderApiTest {
 protected:
  // Names the order by exchange and exchange order number alone. The other identifying fields stay
  // zeroed, so the front cannot fall back on an order reference. The request number comes from the
  // client's own counter, while the query helpers below let the caller choose it.
  static int CancelByExchangeOrderId(Client& c, const std::string& exchange,
                                     const std::string& order_sys_id) {
    CSecurityFtdcOrderActionField action{};
    CopyText(action.broker_id, "2011");
    CopyText(action.investor_id, "demo");
    CopyText(action.exchange_id, exchange);
    CopyText(action.order_sys_id, order_sys_id);
    action.action_flag = '0';
    return c.api->ReqOrderAction(&action, ++c.next_request);
  }

  // The caller picks request_id so that AnswersTo can find the answers later. An empty exchange or
  // number leaves that filter blank, and the front then matches on the remaining fields only.
  static int QueryOrders(Client& c, int request_id, const std::string& exchange = "",
                         const std::string& order_sys_id = "") {
    CSecurityFtdcQryOrderField query{};
    CopyText(query.exchange_id, exchange);
    CopyText(query.order_sys_id, order_sys_id);
    return c.api->ReqQryOrder(&query, request_id);
  }

  static int QueryTrades(Client& c, int request_id, const std::string& exchange = "",
                         const std::string& trade_id = "") {
    CSecurityFtdcQryTradeField query{};
    CopyText(query.exchange_id, exchange);
    CopyText(query.trade_id, trade_id);
    return c.api->ReqQryTrade(&query, request_id);
  }

  // The answers of one kind to one request, in arrival order.
  static std::vector<Event> AnswersTo(Client& c, const std::string& kind, int request_id) {
    std::vector<Event> out;
    // The recorder also keeps the answers to earlier requests of this kind, so a size check on the
    // unfiltered list would count those too.
    for (const Event& e : c.spi.Of(kind)) {
      if (e.request_id == request_id) out.push_back(e);
    }
    return out;
  }
};

// ---- query-error ---------------------------------------------------------------------

TEST_F(FrontSimTest, QueryErrorAnswersOrderAndTradeQueriesWithAnErrorUntilOff) {
  StartSim();
  auto c = LoggedIn();
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100),
            TRADER_REQ_SENT);  // one order, one trade
  // The order comes back twice, first accepted and then filled, so after the second return there
  // is one order and one trade for the queries to find.
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  struct Step {
    const char* command;
    bool orders_fail;
    bool trades_fail;
  };
  // Each command sets the kinds it names; the other kind keeps its setting.
  const Step steps[] = {
      {"query-error on", true, true},          {"query-error off", false, false},
      {"query-error on orders", true, false},  {"query-error on trades", true, true},
      {"query-error off orders", false, true}, {"query-error off all", false, false},
  };
  // Both ids are new in each step: 101 and 102 in the first, 111 and 112 in the sixth. AnswersTo
  // therefore never mixes in an answer from an earlier step.
  int request_id = 100;
  std::size_t n = 0;
  for (const Step& t : steps) {
    SCOPED_TRACE(t.command);
    // The simulator echoes the command after "ok ". Reading that reply first means the queries go
    // out after the command was taken.
    ASSERT_EQ(sim_->Command(t.command), std::string("ok ") + t.command);
    const int order_query = ++request_id, trade_query = ++request_id;
    ASSERT_EQ(QueryOrders(*c, order_query), TRADER_REQ_SENT);
    ASSERT_EQ(QueryTrades(*c, trade_query), TRADER_REQ_SENT);
    ++n;  // one answer frame to each query, refused or not
    ASSERT_TRUE(c->spi.WaitCount("qry_order", n));
    ASSERT_TRUE(c->spi.WaitCount("qry_trade", n));
    for (const auto& [kind, id, fails] :
         {std::make_tuple("qry_order", order_query, t.orders_fail),
          std::make_tuple("qry_trade", trade_query, t.trades_fail)}) {
      std::vector<Event> answers = AnswersTo(*c, kind, id);
      ASSERT_EQ(answers.size(), 1u) << kind;
      const Event& a = answers[0];
      EXPECT_TRUE(a.is_last) << kind;
      // A refusal is one last answer with error information and no record. A client must look at
      // the error before it takes the missing record to mean that there are no orders.
      if (fails) {
        EXPECT_TRUE(a.has_info) << kind;
        EXPECT_NE(a.error_id, kErrNone) << kind;
        EXPECT_FALSE(a.has_record) << kind;
        // The front sends its error text in GBK, so it is converted before it is compared with the
        // UTF-8 literal.
        EXPECT_NE(GbkToUtf8(a.error_msg).find("查询失败"), std::string::npos) << kind;
      } else {
        EXPECT_EQ(a.error_id, kErrNone) << kind;
        EXPECT_TRUE(a.has_record) << kind;
      }
    }
  }
}

// ---- drop-after ----------------------------------------------------------------------

TEST_F(FrontSimTest, DropAfterCutsAQueryAnswerBetweenRecordsOnceOnly) {
  // In this mode the orders rest instead of filling, so each insert makes a single order return
  // and five inserts make five.
  StartSim({"--mode", "rest"});
  auto c = LoggedIn();
  constexpr int kOrders = 5;
  for (int i = 0; i < kOrders; ++i)
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.00", 100), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", kOrders));

  // The five records go out in one write; the cut falls after the third.
  ASSERT_EQ(sim_->Command("drop-after 3"), "ok drop-after 3");
  ASSERT_EQ(QueryOrders(*c, 60), TRADER_REQ_SENT);
  // Waiting for the disconnect rather than for three answers leaves room for a fourth record to
  // arrive and fail the size check below.
  ASSERT_TRUE(c->spi.WaitCount("disconnected", 1));
  std::vector<Event> cut = AnswersTo(*c, "qry_order", 60);
  ASSERT_EQ(cut.size(), 3u);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_TRUE(cut[i].has_record);
    // No record before the cut is marked last. That is how a client can tell a broken answer from
    // a complete one.
    EXPECT_FALSE(cut[i].is_last);
    // A new client numbers its orders from 1, so the record at index 2 must carry reference "3".
    // This shows that the cut kept the first records, in order.
    EXPECT_EQ(ReadText(cut[i].order.order_ref), std::to_string(i + 1));
  }

  // Spent: the next connection logs in and gets whole answers.
  ASSERT_TRUE(c->spi.WaitCount("connected", 2));
  // The API reconnects by itself but does not log in again, so the test does it before it queries.
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 2));
  ASSERT_EQ(QueryOrders(*c, 61), TRADER_REQ_SENT);
  // The total includes the cut answer: 3 + 5 = 8 records here, and 3 + 10 = 13 after the next
  // whole answer.
  ASSERT_TRUE(c->spi.WaitCount("qry_order", 3 + kOrders));
  // A pending cut that is canceled never happens.
  ASSERT_EQ(sim_->Command("drop-after 2"), "ok drop-after 2");
  ASSERT_EQ(sim_->Command("drop-after off"), "ok drop-after off");
  ASSERT_EQ(QueryOrders(*c, 62), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("qry_order", 3 + 2 * kOrders));
  for (int id : {61, 62}) {
    std::vector<Event> whole = AnswersTo(*c, "qry_order", id);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(kOrders)) << id;
    EXPECT_TRUE(whole.back().is_last) << id;
  }
  // The one disconnect is that of the first cut. Had the canceled one still happened, there would
  // be a second.
  EXPECT_EQ(c->spi.Count("disconnected"), 1u);
}

// ---- lose-next -----------------------------------------------------------------------

TEST_F(FrontSimTest, LoseNextForgetsOneInsertAndBooksTheNext) {
  StartSim();
  auto c = LoggedIn();
  ASSERT_EQ(sim_->Command("lose-next 1"), "ok lose-next 1");
  // Insert advances the reference before it sends, so 89 gives 90. The lost reference is higher
  // than the booked one on purpose: if the front kept any trace of it, the later login would
  // report 90 as the largest reference instead of 10.
  c->order_ref = 89;
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);  // reference 90: lost
  c->order_ref = 9;
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100),
            TRADER_REQ_SENT);  // reference 10: booked
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 1));
  ASSERT_EQ(QueryOrders(*c, 70), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("qry_order", 1));

  // Answers come in order, so reference 90 had been read when reference 10 was answered.
  std::vector<Event> inserts = c->spi.Of("rsp_insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(ReadText(inserts[0].input.order_ref), "10");
  EXPECT_EQ(inserts[0].error_id, kErrNone);
  // The lost insert gets no refusal either. The client sees plain silence.
  EXPECT_EQ(c->spi.Count("err_insert"), 0u);
  for (const Event& e : c->spi.Of("rtn_order")) EXPECT_EQ(ReadText(e.order.order_ref), "10");
  std::vector<Event> booked = AnswersTo(*c, "qry_order", 70);
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(ReadText(booked[0].order.order_ref), "10");
  // Nothing of the lost insert is kept: not even its order reference.
  auto later = LoggedIn();
  EXPECT_EQ(ReadText(later->spi.Of("login")[0].login.max_order_ref), "10");
}

// ---- Numbering by exchange -----------------------------------------------------------

TEST_F(FrontSimTest, EachExchangeNumbersItsOrdersAndTradesFromOne) {
  StartSim();
  auto c = LoggedIn();
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
  ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 100), TRADER_REQ_SENT);
  // Each exchange has one filled order by now. With a counter shared by both, the second trade
  // would be numbered 2 and fail the checks below.
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 2));
  for (const Event& e : c->spi.Of("rtn_trade")) {
    SCOPED_TRACE(ReadText(e.trade.exchange_id));
    EXPECT_EQ(ReadText(e.trade.order_sys_id), "000000000001");
    EXPECT_EQ(ReadText(e.trade.trade_id), "0000000001");
  }
  ASSERT_EQ(sim_->Command("mode rest"), "ok mode rest");
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.00", 100), TRADER_REQ_SENT);
  ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.50", 100), TRADER_REQ_SENT);
  // The two filled orders made two returns each and the two resting ones make one each, six in
  // all. The resting orders are therefore at indexes 4 and 5.
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 6));
  std::vector<Event> orders = c->spi.Of("rtn_order");
  EXPECT_EQ(ReadText(orders[4].order.order_sys_id), "000000000002");
  EXPECT_EQ(ReadText(orders[5].order.order_sys_id), "000000000002");

  // A cancel by exchange order id finds the order of that exchange only. The SSE order,
  // booked first, goes first: a lookup by the number alone would find the SZE one.
  struct Cancel {
    const char* name;
    const char* exchange;
    int error_id;
    const char* instrument;  // of the canceled order
  };
  const Cancel cancels[] = {
      {"number without its exchange", "", kErrUnknownOrder, ""},
      {"SSE", "SSE", kErrNone, "600000"},
      {"SZE", "SZE", kErrNone, "000001"},
      {"SSE again", "SSE", kErrOrderFinal, ""},
  };
  // Both are running totals for the waits below. Six order returns are already recorded, so the
  // first successful cancel waits for the seventh and the second for the eighth, while refusals
  // count from one.
  std::size_t returns = 6, refusals = 0;
  for (const Cancel& t : cancels) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(CancelByExchangeOrderId(*c, t.exchange, "000000000002"), TRADER_REQ_SENT);
    if (t.error_id != kErrNone) {
      // The rsp_action answer has no wait of its own, here or in the success branch. Reading it
      // with back() relies on the front sending it before the return that is waited for.
      ASSERT_TRUE(c->spi.WaitCount("err_action", ++refusals));
      EXPECT_EQ(c->spi.Of("rsp_action").back().error_id, t.error_id);
      continue;
    }
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", ++returns));
    EXPECT_EQ(c->spi.Of("rsp_action").back().error_id, kErrNone);
    const Event canceled = c->spi.Of("rtn_order").back();
    // This is the status of a canceled order. It is final, which is why the second SSE cancel in
    // the table is refused with kErrOrderFinal.
    EXPECT_EQ(canceled.order.order_status, '5');
    EXPECT_EQ(ReadText(canceled.order.exchange_id), t.exchange);
    EXPECT_EQ(ReadText(canceled.order.instrument_id), t.instrument);
  }

  // Query filters take the exchange and the number together; a number alone matches on
  // both exchanges.
  struct Filter {
    const char* kind;
    const char* exchange;
    const char* number;
    std::vector<std::string> instruments;
  };
  const Filter filters[] = {
      {"qry_order", "SZE", "000000000001", {"000001"}},
      {"qry_order", "SSE", "000000000002", {"600000"}},
      {"qry_order", "", "000000000001", {"600000", "000001"}},
      {"qry_trade", "SSE", "0000000001", {"600000"}},
      {"qry_trade", "SZE", "0000000001", {"000001"}},
  };
  int request_id = 200;
  for (const Filter& t : filters) {
    SCOPED_TRACE(std::string(t.kind) + " " + t.exchange + " " + t.number);
    // Several filters use the same kind, so the wait counts on from what earlier queries left in
    // the recorder.
    const std::size_t before = c->spi.Count(t.kind);
    const bool orders_query = std::string(t.kind) == "qry_order";
    ASSERT_EQ(orders_query ? QueryOrders(*c, ++request_id, t.exchange, t.number)
                           : QueryTrades(*c, ++request_id, t.exchange, t.number),
              0);
    ASSERT_TRUE(c->spi.WaitCount(t.kind, before + t.instruments.size()));
    std::vector<std::string> instruments;
    for (const Event& e : AnswersTo(*c, t.kind, request_id)) {
      instruments.push_back(ReadText(orders_query ? e.order.instrument_id : e.trade.instrument_id));
    }
    // The order of the list matters too: with a blank exchange, the SSE order comes before the SZE
    // one, as they were booked.
    EXPECT_EQ(instruments, t.instruments);
  }
}

TEST_F(FrontSimTest, StateFileKeepsTheCountersOfEachExchange) {
  struct Case {
    const char* name;
    // Leaves a state file at the path, either by running a simulator or by writing the message
    // directly. The four strings after it are the numbers that the first new order and trade on
    // each exchange must get after a restart from that file.
    std::function<void(const std::string& path)> prepare;
    const char* sse_order;
    const char* sse_trade;
    const char* sze_order;
    const char* sze_trade;
  };
  const Case cases[] = {
      {"written by this simulator: two SSE orders, one SZE order",
       [this](const std::string& path) {
         StartSim({"--state", path});
         auto c = LoggedIn();
         ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
         ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
         ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 100), TRADER_REQ_SENT);
         ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 3));
         c->api.Release();
         sim_.reset();  // SIGTERM: the state is written at exit
       },
       "000000000003", "0000000003", "000000000002", "0000000002"},
      {"written before exchanges were numbered apart: one counter of each",
       [](const std::string& path) {
         // Only the single counters are set, and both exchanges must go on from them. They hold
         // the next number to give, so 7 means that the first new order on SSE and the first on
         // SZE are each numbered 7, not 8.
         ltsfront::FrontState old;
         old.set_next_session_id(4);
         old.set_next_order_sys_id(7);
         old.set_next_trade_id(5);
         std::ofstream out(path, std::ios::binary);
         ASSERT_TRUE(old.SerializeToOstream(&out));
       },
       "000000000007", "0000000005", "000000000007", "0000000005"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    // The state file is opened by plain file streams, which do not create missing directories.
    boost::filesystem::create_directories(dir.path());
    const std::string path = dir.path() + "front.state";
    t.prepare(path);
    // A failed ASSERT inside prepare returns from the lambda only. Without this check the test
    // would go on with a missing or incomplete state file.
    if (HasFatalFailure()) return;
    StartSim({"--state", path});
    auto c = LoggedIn();
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
    ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 2));
    // The orders went in SSE first, so the trades are expected in that order as well.
    std::vector<Event> trades = c->spi.Of("rtn_trade");
    EXPECT_EQ(ReadText(trades[0].trade.exchange_id), "SSE");
    EXPECT_EQ(ReadText(trades[0].trade.order_sys_id), t.sse_order);
    EXPECT_EQ(ReadText(trades[0].trade.trade_id), t.sse_trade);
    EXPECT_EQ(ReadText(trades[1].trade.exchange_id), "SZE");
    EXPECT_EQ(ReadText(trades[1].trade.order_sys_id), t.sze_order);
    EXPECT_EQ(ReadText(trades[1].trade.trade_id), t.sze_trade);
    c->api.Release();
    // The simulator writes its state when it exits, and sim_ outlives this loop body while dir
    // does not. Stopping it here lets that write happen while the directory is still in scope, and
    // leaves the next case to start without a running simulator.
    sim_.reset();
  }
}

}  // namespace
