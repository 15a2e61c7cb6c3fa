/*
 * Feeds broker answers to position and cash queries into the gateway's callbacks and checks what
 * reaches the fake platform. Position records are gathered and merged until the one flagged last,
 * then sent as a single message; cash records go out one by one as they arrive. The tests also
 * cover answers that end in an error, break off at a disconnection or run past the record bound,
 * and check that nothing of them leaks into the next answer.
 */
#include <iterator>
#include <map>

#include "gateway_fixture.h"

namespace {

// Zeroes the whole record first, so that fields not set here read as empty text or zero. `kind`
// and `day` are the broker's character codes, passed through as they are.
CSecurityFtdcInvestorPositionField PositionRecord(const char* instrument, char kind, char day,
                                                  int32_t volume, int32_t frozen, double cost,
                                                  const char* exchange = "SSE") {
  CSecurityFtdcInvestorPositionField record;
  std::memset(&record, 0, sizeof(record));
  CopyText(record.instrument_id, instrument);
  record.posi_direction = kind;
  record.position_date = day;
  record.position = volume;
  record.frozen_volume = frozen;
  record.position_cost = cost;
  CopyText(record.exchange_id, exchange);
  return record;
}

}  // namespace

TEST_F(GatewayTest, PositionErrorAnswerIsLoggedAndStillAnswered) {
  LoggedIn();
  // The log must show these two bytes as the character 中, so the broker's text has to be converted
  // before it is logged.
  CSecurityFtdcRspInfoField info = Error(9, "\xd6\xd0");
  // No record comes with the error, yet the platform gets one answer with no positions instead of
  // waiting for none.
  g_ltsstk->OnRspQryInvestorPosition(nullptr, &info, 4, true);
  EXPECT_TRUE(log_->Has(el::Level::Error, "OnRspQryInvestorPosition error, code:9 msg:中"));
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  EXPECT_EQ(fake_ovra::Positions()[0].data_size(), 0);
}

TEST_F(GatewayTest, PositionAnswerAggregates) {
  FakeTraderApi& api = LoggedIn();
  message::Position request;
  request.set_sec_id("600000");
  request.set_exchange("ignored");
  on_query_position_req_cb(request);
  ASSERT_EQ(api.position_queries().size(), 1u);
  EXPECT_STREQ(api.position_queries()[0].record.instrument_id, "600000");
  EXPECT_STREQ(api.position_queries()[0].record.broker_id, "2011");

  // The first two merge, although one spells the exchange in lower case: 300 + 500 = 800 held, 20
  // + 30 = 50 frozen, 3000 + 5000 = 8000 cost. The third has the same code but stays apart because
  // of its kind.
  const CSecurityFtdcInvestorPositionField records[] = {
      PositionRecord("600000", '2', '1', 300, 20, 3000.0),  // today's part
      PositionRecord("600000", '2', '2', 500, 30, 5000.0, "sse"),
      PositionRecord("600000", '3', '2', 100, 0, 900.0),     // another kind
      PositionRecord("000001", '2', '2', 0, 0, 0.0, "SZE"),  // nothing held: left out
  };
  for (std::size_t i = 0; i < std::size(records); ++i) {
    CSecurityFtdcInvestorPositionField record = records[i];
    // Only the final record carries the last flag, which is what releases the gathered answer.
    g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, i + 1 == std::size(records));
  }
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  const auto answer = fake_ovra::Positions()[0];
  EXPECT_FALSE(answer.has_status());
  EXPECT_FALSE(answer.has_account_id());
  ASSERT_EQ(answer.data_size(), 2);
  message::Position first;
  first.set_sec_id("600000");
  first.set_exchange("SHSE");
  first.set_side(1);
  first.set_volume(800);
  // 8000 cost / 800 volume.
  first.set_vwap(10);
  first.set_amount(8000);
  first.set_cost(8000);
  first.set_order_frozen(50);
  first.set_volume_today(300);
  first.set_available(450);  // 800 - 50 - 300
  // Comparing the serialized messages also catches a field that is set but should not be, which
  // separate getters would miss.
  EXPECT_EQ(answer.data(0).SerializeAsString(), first.SerializeAsString());
  EXPECT_EQ(answer.data(1).sec_id(), "600000");
  EXPECT_EQ(answer.data(1).side(), 1);
  EXPECT_EQ(answer.data(1).volume(), 100);
  // No record of this kind was marked as today's, so the field stays unset rather than zero.
  EXPECT_FALSE(answer.data(1).has_volume_today());
  EXPECT_EQ(answer.data(1).available(), 100);

  // The next answer starts from nothing.
  CSecurityFtdcInvestorPositionField again = records[2];
  g_ltsstk->OnRspQryInvestorPosition(&again, nullptr, 5, true);
  ASSERT_EQ(fake_ovra::Positions().size(), 2u);
  ASSERT_EQ(fake_ovra::Positions()[1].data_size(), 1);
  // 200 here would mean the same record's volume from the previous answer was still being counted.
  EXPECT_EQ(fake_ovra::Positions()[1].data(0).volume(), 100);
}

TEST_F(GatewayTest, DisconnectInTheMiddleOfAnAnswerDoesNotDoubleTheNext) {
  LoggedIn();
  CSecurityFtdcInvestorPositionField record = PositionRecord("600000", '2', '1', 300, 0, 3.0);
  // Not flagged last, so these 300 are still being gathered when the front drops.
  g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, false);
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk();
  g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 6, true);
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  ASSERT_EQ(fake_ovra::Positions()[0].data_size(), 1);
  // The unfinished gathering was discarded: 300, not 600, and the broken answer itself was never
  // sent.
  EXPECT_EQ(fake_ovra::Positions()[0].data(0).volume(), 300);
}

TEST_F(GatewayTest, EachAccountAnswerSendsOneCash) {
  FakeTraderApi& api = LoggedIn();
  on_query_cash_req_cb();
  ASSERT_EQ(api.account_queries().size(), 1u);
  EXPECT_STREQ(api.account_queries()[0].record.investor_id, "u01");
  CSecurityFtdcTradingAccountField account;
  std::memset(&account, 0, sizeof(account));
  account.available = 1234.5;
  // Sent at once although it is not flagged last; cash records are not gathered.
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, false);
  account.available = 99;
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, true);
  CSecurityFtdcRspInfoField info = Error(1, "x");
  // Neither a record that comes with an error nor a missing record sends a cash message, so the
  // count stays at two.
  g_ltsstk->OnRspQryTradingAccount(&account, &info, 3, true);
  g_ltsstk->OnRspQryTradingAccount(nullptr, nullptr, 3, true);
  const auto cashes = fake_ovra::Cashes();
  ASSERT_EQ(cashes.size(), 2u);
  message::Cash expected;
  expected.set_available(1234.5);
  EXPECT_EQ(cashes[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(cashes[1].available(), 99);
}

TEST_F(GatewayTest, OneCodeOnTwoExchangesIsTwoPositions) {
  LoggedIn();
  const CSecurityFtdcInvestorPositionField records[] = {
      PositionRecord("000001", '2', '2', 4600, 0, 46000.0, "SZE"),
      PositionRecord("000001", '2', '2', 100, 0, 1200.0, "SSE"),
  };
  for (std::size_t i = 0; i < std::size(records); ++i) {
    CSecurityFtdcInvestorPositionField record = records[i];
    g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, i + 1 == std::size(records));
  }
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  const message::QueryPositionRsp answer = fake_ovra::Positions()[0];
  // Keyed by exchange so that the check does not depend on the order of positions in the answer.
  std::map<std::string, double> volumes;  // by exchange
  for (const message::Position& position : answer.data()) {
    EXPECT_EQ(position.sec_id(), "000001");
    volumes[position.exchange()] = position.volume();
  }
  EXPECT_EQ(volumes, (std::map<std::string, double>{{"SHSE", 100}, {"SZSE", 4600}}));
}

TEST_F(GatewayTest, PositionAnswerWithoutItsLastRecordIsCutOffAtTheBound) {
  LoggedIn();
  // Every record a position of its own: the gathering would grow with each.
  CSecurityFtdcInvestorPositionField record = PositionRecord("", '2', '2', 100, 0, 1000.0);
  // Codes restart at "0" on each call, and no record is ever flagged last.
  const auto feed = [&](std::size_t count, int request_id) {
    for (std::size_t i = 0; i < count; ++i) {
      CopyText(record.instrument_id, std::to_string(i));
      g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, request_id, false);
    }
  };
  feed(OvraLtsstk::kMaxPositionRecords, 4);
  EXPECT_TRUE(fake_ovra::Positions().empty());  // still gathering
  // Exactly the bound is still accepted; this is the one record too many. Its code "0" was
  // gathered before, so the bound counts records, not distinct positions.
  feed(1, 4);
  // Cut off: answered empty at once, as an error answer is, and logged once.
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  EXPECT_EQ(fake_ovra::Positions()[0].data_size(), 0);
  // The rest of that answer is dropped, its last record too.
  feed(1000, 4);
  g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, true);
  EXPECT_EQ(fake_ovra::Positions().size(), 1u);
  // One line in total, even though over a thousand records were dropped after the cut.
  EXPECT_EQ(ErrorLines("cut off"), 1u);
  // The next answer is gathered from nothing.
  CSecurityFtdcInvestorPositionField next = PositionRecord("600000", '2', '2', 300, 0, 3000.0);
  g_ltsstk->OnRspQryInvestorPosition(&next, nullptr, 5, true);
  ASSERT_EQ(fake_ovra::Positions().size(), 2u);
  ASSERT_EQ(fake_ovra::Positions()[1].data_size(), 1);
  EXPECT_EQ(fake_ovra::Positions()[1].data(0).volume(), 300);
}

TEST_F(GatewayTest, CashAnswerWithoutItsLastRecordSendsNoMoreThanTheBound) {
  LoggedIn();
  CSecurityFtdcTradingAccountField account;
  std::memset(&account, 0, sizeof(account));
  account.available = 10;
  // None of these is flagged last, so only the bound can stop the sending: the extra 500 must send
  // nothing.
  for (std::size_t i = 0; i < OvraLtsstk::kMaxCashRecords + 500; ++i)
    g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, false);
  // The last record of an answer past the bound is dropped as well, hence exactly kMaxCashRecords
  // messages.
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, true);
  EXPECT_EQ(fake_ovra::Cashes().size(), OvraLtsstk::kMaxCashRecords);
  EXPECT_EQ(ErrorLines("the rest is dropped"), 1u);
  // The next answer is answered.
  account.available = 20;
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 4, true);
  // One more than before: the count towards the bound starts again with the new answer.
  ASSERT_EQ(fake_ovra::Cashes().size(), OvraLtsstk::kMaxCashRecords + 1);
  EXPECT_EQ(fake_ovra::Cashes().back().available(), 20);
}
