// Test double of the broker's trader API. CreateFtdcTraderApi gives a FakeTraderApi that
// records every call and request record, answers requests with configurable results and
// lets a test fire any callback on the registered callback object. Release only marks the
// object released (it stays readable until fake_trader::Reset). Thread-safe.
//
// Like the real API, an insert requested inside a WriteHold (write_hold.h) is written when
// that hold ends: the on_insert hook, which stands for what the front answers, runs then,
// on the hold's thread, instead of inside ReqOrderInsert.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trader_api.h"
#include "write_hold.h"

template <typename Record>
struct Sent {
  Record record;
  int request_id;
};

class FakeTraderApi : public CSecurityFtdcTraderApi, private ovra::HeldWriter {
 public:
  explicit FakeTraderApi(std::string flow_path) : flow_path_(std::move(flow_path)) {}
  ~FakeTraderApi() override = default;

  void Release() override;
  void Init() override;
  void RegisterFront(const char* front_address) override;
  void RegisterSpi(CSecurityFtdcTraderSpi* spi) override;
  void SubscribePrivateTopic(int resume_type) override;
  void SubscribePublicTopic(int resume_type) override;
  int ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) override;
  int ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) override;
  int ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) override;
  int ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query, int request_id) override;
  int ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) override;
  int ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) override;
  int ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query, int request_id) override;

  // Configuration.
  void set_insert_result(int result);
  void set_action_result(int result);
  // Result of the order and trade queries.
  void set_query_result(int result);
  // Runs when the insert is written: inside ReqOrderInsert before it returns (as the API
  // thread could deliver), or at the end of the caller's WriteHold.
  void set_on_insert(std::function<void(const CSecurityFtdcInputOrderField&)> hook);

  // What was seen.
  CSecurityFtdcTraderSpi* spi() const;
  std::string flow_path() const { return flow_path_; }
  std::string front() const;
  bool released() const;
  std::vector<std::string> calls() const;  // "RegisterSpi(set)", "Init", ...
  std::vector<Sent<CSecurityFtdcReqUserLoginField>> logins() const;
  std::vector<Sent<CSecurityFtdcInputOrderField>> inserts() const;
  std::vector<Sent<CSecurityFtdcOrderActionField>> actions() const;
  std::vector<Sent<CSecurityFtdcQryTradingAccountField>> account_queries() const;
  std::vector<Sent<CSecurityFtdcQryOrderField>> order_queries() const;
  std::vector<Sent<CSecurityFtdcQryTradeField>> trade_queries() const;
  std::vector<Sent<CSecurityFtdcQryInvestorPositionField>> position_queries() const;

 private:
  void Record(const std::string& call);
  void WriteHeld() noexcept override;  // the hold ended: runs the held inserts' hooks

  const std::string flow_path_;
  mutable std::mutex mutex_;
  CSecurityFtdcTraderSpi* spi_ = nullptr;
  std::string front_;
  bool released_ = false;
  int insert_result_ = 0;
  int action_result_ = 0;
  int query_result_ = 0;
  std::function<void(const CSecurityFtdcInputOrderField&)> on_insert_;
  std::vector<std::string> calls_;
  std::vector<Sent<CSecurityFtdcReqUserLoginField>> logins_;
  std::vector<Sent<CSecurityFtdcInputOrderField>> inserts_;
  std::vector<CSecurityFtdcInputOrderField> held_inserts_;  // written at the hold's end
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);   // for WriteHold::Join
  std::vector<Sent<CSecurityFtdcOrderActionField>> actions_;
  std::vector<Sent<CSecurityFtdcQryTradingAccountField>> account_queries_;
  std::vector<Sent<CSecurityFtdcQryOrderField>> order_queries_;
  std::vector<Sent<CSecurityFtdcQryTradeField>> trade_queries_;
  std::vector<Sent<CSecurityFtdcQryInvestorPositionField>> position_queries_;
};

namespace fake_trader {
// Every API object created since the last Reset, oldest first; null when none.
std::vector<FakeTraderApi*> All();
FakeTraderApi* Last();
// When set, CreateFtdcTraderApi returns null.
void SetCreateFails(bool fails);
// Destroys every API object made so far.
void Reset();
}  // namespace fake_trader
