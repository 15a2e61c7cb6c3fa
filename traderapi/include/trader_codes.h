// The one-character codes of the trader API's record fields (trader_records.h), named.
// The values are the front's; the gateway, the trader API's tests and the front simulator
// all use these names, so a code is written in one place.
//
// Threads: constants only.
#pragma once

// CSecurityFtdcOrderField::order_status
constexpr char kOrderStatusFilled = '0';             // all traded: final
constexpr char kOrderStatusPartlyFilled = '1';       // part traded, the rest still working
constexpr char kOrderStatusPartlyFilledEnded = '2';  // part traded, the rest no longer works
constexpr char kOrderStatusWorking = '3';            // accepted, nothing traded yet
constexpr char kOrderStatusEndedUnfilled = '4';      // nothing traded, no longer works
constexpr char kOrderStatusCanceled = '5';           // canceled: final

// CSecurityFtdcOrderField::order_submit_status and order_type
constexpr char kOrderSubmitAccepted = '3';
constexpr char kOrderTypeNormal = '0';

// CSecurityFtdcInputOrderField::price_type
constexpr char kPriceTypeBestOfCounterparty = '1';
constexpr char kPriceTypeLimit = '2';

// direction (orders and trades)
constexpr char kDirectionBuy = '0';
constexpr char kDirectionSell = '1';

// offset_flag[0]: opens or closes a position
constexpr char kOffsetOpen = '0';
constexpr char kOffsetClose = '1';

// hedge_flag
constexpr char kHedgeSpeculation = '1';

// time_condition: good for the day
constexpr char kTimeConditionGoodForDay = '3';

// volume_condition: any volume may trade
constexpr char kVolumeConditionAny = '1';

// contingent_condition: at once
constexpr char kContingentImmediately = '1';

// force_close_reason: not a forced close
constexpr char kForceCloseNone = '0';

// CSecurityFtdcInputOrderActionField::action_flag: cancel
constexpr char kActionCancel = '0';

// CSecurityFtdcInvestorPositionField::position_date and posi_direction
constexpr char kPositionToday = '1';
constexpr char kPositionEarlierDays = '2';
constexpr char kPositionLong = '2';

// CSecurityFtdcTradeField::trading_role
constexpr char kTradingRoleBroker = '1';
