// Benchmark double of the broker's trader API: CreateFtdcTraderApi gives a NullTraderApi
// that accepts every request (result 0) and only counts it, keeps the callback object so
// a benchmark can fire callbacks through it, and deletes itself on Release.
//
// Threads: it has no thread of its own; callbacks are fired by the benchmark thread.
#pragma once

#include <cstdint>

#include "trader_api.h"

class NullTraderApi : public CSecurityFtdcTraderApi {
 public:
  void Release() override;
  void Init() override {}
  void RegisterFront(const char* /*front_address*/) override {}
  void RegisterSpi(CSecurityFtdcTraderSpi* spi) override { spi_ = spi; }
  void SubscribePrivateTopic(int /*resume_type*/) override {}
  void SubscribePublicTopic(int /*resume_type*/) override {}
  int ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) override;
  int ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) override;
  int ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) override;
  int ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query, int request_id) override;
  int ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) override;
  int ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) override;
  int ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query, int request_id) override;

  CSecurityFtdcTraderSpi* spi() const { return spi_; }
  uint64_t logins() const { return logins_; }
  uint64_t inserts() const { return inserts_; }
  uint64_t other_requests() const { return other_requests_; }
  // Volume of the last insert record: read back so the record fill cannot be skipped.
  int32_t last_insert_volume() const { return last_insert_volume_; }

 private:
  ~NullTraderApi() override = default;

  CSecurityFtdcTraderSpi* spi_ = nullptr;
  uint64_t logins_ = 0;
  uint64_t inserts_ = 0;
  uint64_t other_requests_ = 0;
  int32_t last_insert_volume_ = 0;
};

namespace null_trader {
// The API object made by the last CreateFtdcTraderApi; null after it was released.
NullTraderApi* Current();
}  // namespace null_trader
