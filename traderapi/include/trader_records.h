// Fixed-size records of the broker's trader API. Every record is a plain struct of char
// arrays, 32-bit integers and doubles whose byte layout is checked at compile time; the
// trader API and the broker front simulator exchange them byte for byte.
//
// Texts are zero-terminated inside their field. Write them with CopyText (truncates and
// always terminates); read them with ReadText, which stops at the field's end even when
// a record from the network lacks its terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Copies src into a char field of N bytes, cut to N-1 bytes and always zero-terminated;
// the rest of the field is zero-filled.
template <std::size_t N>
inline void CopyText(char (&field)[N], const char* src) {
  std::memset(field, 0, N);
  if (src == nullptr) return;
  std::size_t len = strnlen(src, N - 1);
  std::memcpy(field, src, len);
}

template <std::size_t N>
inline void CopyText(char (&field)[N], const std::string& src) {
  CopyText(field, src.c_str());
}

// The text of a char field, bounded by the field's width.
template <std::size_t N>
inline std::string ReadText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// ---- Requests ------------------------------------------------------------------------

// User login request.
struct CSecurityFtdcReqUserLoginField {
  char trading_day[9];
  char broker_id[11];
  char user_id[16];
  char password[41];
  char user_product_info[11];
  char interface_product_info[11];
  char protocol_info[11];
  char mac_address[21];
  char one_time_password[41];
  char client_ip_address[16];
  char reserved[17];
};
static_assert(sizeof(CSecurityFtdcReqUserLoginField) == 205);
static_assert(offsetof(CSecurityFtdcReqUserLoginField, broker_id) == 9);
static_assert(offsetof(CSecurityFtdcReqUserLoginField, user_id) == 20);
static_assert(offsetof(CSecurityFtdcReqUserLoginField, password) == 36);

// Input order: the order-insert request, and the record echoed by its refusals.
struct CSecurityFtdcInputOrderField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
  char order_ref[21];
  char user_id[8];
  char exchange_id[9];
  char price_type;       // '1' any price, '2' limit price
  char direction;        // '0' buy, '1' sell
  char offset_flag[5];   // first character: '0' open, '1' close
  char hedge_flag[5];    // first character: '1' speculation
  char limit_price[17];  // decimal text, "%.2f"
  int32_t volume;
  char time_condition;  // '3' good for the day
  char gtd_date[9];
  char volume_condition;  // '1' any volume
  char pad_139[1];
  int32_t min_volume;
  char contingent_condition;  // '1' immediately
  char pad_145[7];
  double stop_price;
  char force_close_reason;  // '0' not a forced close
  char pad_161[3];
  int32_t is_auto_suspend;
  char business_unit[21];
  char pad_189[3];
  int32_t request_id;
  int32_t user_force_close;
};
static_assert(sizeof(CSecurityFtdcInputOrderField) == 200);
static_assert(offsetof(CSecurityFtdcInputOrderField, broker_id) == 0);
static_assert(offsetof(CSecurityFtdcInputOrderField, investor_id) == 11);
static_assert(offsetof(CSecurityFtdcInputOrderField, instrument_id) == 26);
static_assert(offsetof(CSecurityFtdcInputOrderField, order_ref) == 57);
static_assert(offsetof(CSecurityFtdcInputOrderField, exchange_id) == 86);
static_assert(offsetof(CSecurityFtdcInputOrderField, price_type) == 95);
static_assert(offsetof(CSecurityFtdcInputOrderField, direction) == 96);
static_assert(offsetof(CSecurityFtdcInputOrderField, offset_flag) == 97);
static_assert(offsetof(CSecurityFtdcInputOrderField, hedge_flag) == 102);
static_assert(offsetof(CSecurityFtdcInputOrderField, limit_price) == 107);
static_assert(offsetof(CSecurityFtdcInputOrderField, volume) == 124);
static_assert(offsetof(CSecurityFtdcInputOrderField, time_condition) == 128);
static_assert(offsetof(CSecurityFtdcInputOrderField, volume_condition) == 138);
static_assert(offsetof(CSecurityFtdcInputOrderField, min_volume) == 140);
static_assert(offsetof(CSecurityFtdcInputOrderField, contingent_condition) == 144);
static_assert(offsetof(CSecurityFtdcInputOrderField, force_close_reason) == 160);
static_assert(offsetof(CSecurityFtdcInputOrderField, is_auto_suspend) == 164);
static_assert(offsetof(CSecurityFtdcInputOrderField, user_force_close) == 196);

// Order action: the cancel request, and the record echoed by its refusals. The order is
// named by front id, session id and order reference.
struct CSecurityFtdcOrderActionField {
  char broker_id[11];
  char investor_id[15];
  char pad_26[2];
  int32_t order_action_ref;
  char order_ref[20];
  int32_t front_id;
  int32_t session_id;
  char exchange_id[9];
  char action_flag;  // '0' delete
  char pad_70[2];
  char order_sys_id[21];
  char user_id[7];
  char instrument_id[31];
  char reserved[37];
};
static_assert(sizeof(CSecurityFtdcOrderActionField) == 168);
static_assert(offsetof(CSecurityFtdcOrderActionField, broker_id) == 0);
static_assert(offsetof(CSecurityFtdcOrderActionField, investor_id) == 11);
static_assert(offsetof(CSecurityFtdcOrderActionField, order_ref) == 32);
static_assert(offsetof(CSecurityFtdcOrderActionField, front_id) == 52);
static_assert(offsetof(CSecurityFtdcOrderActionField, session_id) == 56);
static_assert(offsetof(CSecurityFtdcOrderActionField, exchange_id) == 60);
static_assert(offsetof(CSecurityFtdcOrderActionField, action_flag) == 69);
static_assert(offsetof(CSecurityFtdcOrderActionField, instrument_id) == 100);

// Trading-account query.
struct CSecurityFtdcQryTradingAccountField {
  char broker_id[11];
  char investor_id[15];
};
static_assert(sizeof(CSecurityFtdcQryTradingAccountField) == 26);
static_assert(offsetof(CSecurityFtdcQryTradingAccountField, investor_id) == 11);

// Investor-position query; an empty instrument asks for every position.
struct CSecurityFtdcQryInvestorPositionField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
};
static_assert(sizeof(CSecurityFtdcQryInvestorPositionField) == 57);
static_assert(offsetof(CSecurityFtdcQryInvestorPositionField, investor_id) == 11);
static_assert(offsetof(CSecurityFtdcQryInvestorPositionField, instrument_id) == 26);

// Order query; the filters left empty match every order of the investor.
struct CSecurityFtdcQryOrderField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
  char exchange_id[9];
  char order_sys_id[21];
  char reserved[18];
};
static_assert(sizeof(CSecurityFtdcQryOrderField) == 105);
static_assert(offsetof(CSecurityFtdcQryOrderField, investor_id) == 11);

// Trade query; the filters left empty match every trade of the investor.
struct CSecurityFtdcQryTradeField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
  char exchange_id[9];
  char trade_id[21];
  char reserved[18];
};
static_assert(sizeof(CSecurityFtdcQryTradeField) == 105);
static_assert(offsetof(CSecurityFtdcQryTradeField, investor_id) == 11);

// ---- Responses and returns -----------------------------------------------------------

// Error information of a response or an error return. error_id 0 means success.
struct CSecurityFtdcRspInfoField {
  int32_t error_id;
  char error_msg[81];  // GBK
  char pad_85[3];
};
static_assert(sizeof(CSecurityFtdcRspInfoField) == 88);
static_assert(offsetof(CSecurityFtdcRspInfoField, error_id) == 0);
static_assert(offsetof(CSecurityFtdcRspInfoField, error_msg) == 4);

// Login response.
struct CSecurityFtdcRspUserLoginField {
  char trading_day[9];
  char login_time[9];
  char broker_id[11];
  char user_id[16];
  char system_name[41];
  char pad_86[2];
  int32_t front_id;
  int32_t session_id;
  char max_order_ref[21];  // decimal text: the highest order reference used so far
  char pad_117[3];
};
static_assert(sizeof(CSecurityFtdcRspUserLoginField) == 120);
static_assert(offsetof(CSecurityFtdcRspUserLoginField, front_id) == 88);
static_assert(offsetof(CSecurityFtdcRspUserLoginField, session_id) == 92);
static_assert(offsetof(CSecurityFtdcRspUserLoginField, max_order_ref) == 96);

// Logout request and response.
struct CSecurityFtdcUserLogoutField {
  char broker_id[11];
  char user_id[16];
};
static_assert(sizeof(CSecurityFtdcUserLogoutField) == 27);

// Order: the order return and the order query answer.
struct CSecurityFtdcOrderField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
  char order_ref[21];
  char user_id[8];
  char exchange_id[9];
  char price_type;
  char direction;
  char offset_flag[5];
  char hedge_flag[5];
  char limit_price[17];  // decimal text
  int32_t volume_total_original;
  char time_condition;
  char volume_condition;
  char contingent_condition;
  char force_close_reason;
  int32_t min_volume;
  int32_t request_id;
  char order_local_id[13];
  char exchange_inst_id[31];
  char participant_id[11];
  char client_id[11];
  char trader_id[21];
  char pad_263[1];
  int32_t install_id;
  char trading_day[9];
  char insert_date[9];
  char insert_time[9];
  char active_time[9];
  char update_time[9];
  char cancel_time[9];
  char pad_286[43];
  char order_sys_id[21];  // the exchange's order number; empty until accepted
  char order_submit_status;
  char order_status;  // '0' filled ... '5' canceled, see the gateway's mapping
  char order_type;
  char pad_353[3];
  int32_t volume_traded;
  int32_t volume_total;
  int32_t sequence_no;
  char reserved_368[88];
  int32_t front_id;
  int32_t session_id;
  char user_product_info[11];
  char pad_475[6];
  char status_msg[81];  // GBK
  char pad_562[2];
  int32_t user_force_close;
  char reserved_568[32];
};
static_assert(sizeof(CSecurityFtdcOrderField) == 600);
static_assert(offsetof(CSecurityFtdcOrderField, broker_id) == 0);
static_assert(offsetof(CSecurityFtdcOrderField, investor_id) == 11);
static_assert(offsetof(CSecurityFtdcOrderField, instrument_id) == 26);
static_assert(offsetof(CSecurityFtdcOrderField, order_ref) == 57);
static_assert(offsetof(CSecurityFtdcOrderField, exchange_id) == 86);
static_assert(offsetof(CSecurityFtdcOrderField, direction) == 96);
static_assert(offsetof(CSecurityFtdcOrderField, limit_price) == 107);
static_assert(offsetof(CSecurityFtdcOrderField, volume_total_original) == 124);
static_assert(offsetof(CSecurityFtdcOrderField, order_sys_id) == 329);
static_assert(offsetof(CSecurityFtdcOrderField, order_status) == 351);
static_assert(offsetof(CSecurityFtdcOrderField, volume_traded) == 356);
static_assert(offsetof(CSecurityFtdcOrderField, front_id) == 456);
static_assert(offsetof(CSecurityFtdcOrderField, session_id) == 460);
static_assert(offsetof(CSecurityFtdcOrderField, status_msg) == 481);

// Trade: the trade return and the trade query answer.
struct CSecurityFtdcTradeField {
  char broker_id[11];
  char investor_id[15];
  char instrument_id[31];
  char order_ref[21];
  char user_id[16];
  char exchange_id[9];
  char trade_id[14];
  char order_sys_id[21];  // the exchange's order number of the traded order
  char participant_id[11];
  char client_id[11];
  char trading_role;
  char exchange_inst_id[31];
  char offset_flag;
  char hedge_flag;
  char direction;
  char pad_195[9];
  char price[16];  // decimal text
  int32_t volume;
  char trade_date[9];
  char trade_time[9];  // "HH:MM:SS"; trades are replayed in the order of this text
  char trade_type;
  char price_source;
  char trader_id[21];
  char order_local_id[13];
  char clearing_part_id[11];
  char business_unit[21];
  int32_t sequence_no;
  char trading_day[9];
  int32_t settlement_id;
  int32_t broker_order_seq;
  char reserved[15];
};
static_assert(sizeof(CSecurityFtdcTradeField) == 352);
static_assert(offsetof(CSecurityFtdcTradeField, exchange_id) == 94);
static_assert(offsetof(CSecurityFtdcTradeField, trade_id) == 103);
static_assert(offsetof(CSecurityFtdcTradeField, order_sys_id) == 117);
static_assert(offsetof(CSecurityFtdcTradeField, price) == 204);
static_assert(offsetof(CSecurityFtdcTradeField, volume) == 220);
static_assert(offsetof(CSecurityFtdcTradeField, trade_time) == 233);

// Investor position: one record per instrument, position kind and day part.
struct CSecurityFtdcInvestorPositionField {
  char instrument_id[31];
  char broker_id[11];
  char investor_id[15];
  char posi_direction;  // position kind, part of the gateway's position key
  char hedge_flag;
  char position_date;  // '1' today's part, '2' earlier days
  int32_t yd_position;
  int32_t position;  // volume held
  int32_t long_frozen;
  int32_t frozen_volume;  // volume frozen by open orders
  char pad_76[4];
  double long_frozen_amount;
  double short_frozen_amount;
  double open_volume;
  double close_volume;
  double open_amount;
  double position_cost;
  double pre_margin;
  double use_margin;
  double frozen_margin;
  double frozen_cash;
  double frozen_commission;
  double cash_in;
  double commission;
  double close_profit;
  double position_profit;
  double pre_settlement_price;
  double settlement_price;
  char trading_day[9];
  char pad_225[31];
  char exchange_id[9];
  char reserved[159];
};
static_assert(sizeof(CSecurityFtdcInvestorPositionField) == 424);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, instrument_id) == 0);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, posi_direction) == 57);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, position_date) == 59);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, position) == 64);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, frozen_volume) == 72);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, position_cost) == 120);
static_assert(offsetof(CSecurityFtdcInvestorPositionField, exchange_id) == 256);

// Trading account: the trading-account query answer.
struct CSecurityFtdcTradingAccountField {
  char broker_id[11];
  char account_id[15];
  char pad_26[6];
  double pre_mortgage;
  double pre_fund_mortgage_in;
  double pre_fund_mortgage_out;
  double pre_credit;
  double pre_deposit;
  double pre_balance;
  double pre_margin;
  double interest_base;
  double interest;
  double deposit;
  double withdraw;
  double frozen_margin;
  double frozen_cash;
  double frozen_commission;
  double curr_margin;
  double commission;
  double available;  // funds available
  double balance;
  double reserved[23];
};
static_assert(sizeof(CSecurityFtdcTradingAccountField) == 360);
static_assert(offsetof(CSecurityFtdcTradingAccountField, available) == 160);
