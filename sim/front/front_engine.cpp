/*
 * Plays the trading front in memory: it checks logins, books orders, matches them by a configured
 * fill mode instead of a real market, and answers queries. A request gets its direct answer
 * through the ReplyTarget; order, trade and error returns are appended to the user's flow by
 * Publish, which also hands them to the sink. An accepted order passes CheckInsertFields,
 * CheckFunds, BookOrder and MatchNewOrder in that order, each relying on the one before. Cash and
 * volume reserved by an open order are held both in the order and in its account, and fills and
 * cancels must release both sides together.
 */
#include "front_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "front_errors.h"
#include "trader_codes.h"

namespace ltsfront {

using namespace frontwire;

namespace {

// Local time, not UTC. The buffer holds 31 characters, ample for the two formats used here, which
// give 8 each (20240102 or 09:30:00).
std::string NowText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Prices travel in the records as text with two decimals, so 10.5 becomes "10.50".
std::string PriceText(double price) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", price);
  return text;
}

// Cents, so money sums stay exact enough for a simulator.
double RoundMoney(double value) { return std::round(value * 100.0) / 100.0; }

// The records are sent and saved as raw bytes, so the memset matters beyond empty fields: padding
// between members would otherwise carry stray stack contents.
template <typename Record>
Record Zeroed() {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  return record;
}

// Sends one direct reply, with sequence number 0 because it belongs to no flow. A null record
// gives a frame without a body, and info may be null too. A caller that passes nullptr as the
// record must name the type itself, since it cannot be deduced.
template <typename Record>
void Answer(ReplyTarget& reply, uint16_t function, int32_t request_id, bool is_last,
            const Record* record, const CSecurityFtdcRspInfoField* info) {
  std::string frame;
  EncodeFrame(function, request_id, is_last, 0, info, record, record ? sizeof(Record) : 0, &frame);
  reply.SendFrame(frame);
}

// A final order takes no more fills and cannot be canceled; both FillResting and OrderAction test
// this first.
bool IsFinal(char status) { return status == kOrderStatusFilled || status == kOrderStatusCanceled; }

}  // namespace

// Leaves *mode untouched when the text is unknown. The match is exact, so "Fill" or an empty
// string is refused, and callers that allow an empty setting test for it first.
bool ParseFillMode(const std::string& text, FillMode* mode) {
  if (text == "fill")
    *mode = FillMode::kFill;
  else if (text == "partial")
    *mode = FillMode::kPartial;
  else if (text == "rest")
    *mode = FillMode::kRest;
  else if (text == "market")
    *mode = FillMode::kMarket;
  else
    return false;
  return true;
}

// Throws std::runtime_error on a configuration it cannot use, so an engine that exists has valid
// fill modes, instruments with an id and ordered price limits, and accounts with a user id. Other
// methods rely on this and do not check again. Missing values get defaults: front id 1, today's
// date as the trading day, and a negative request rate counts as 0.
FrontEngine::FrontEngine(const FrontConfig& config, FlowSink* sink) : sink_(sink) {
  front_id_ = config.front_id() > 0 ? config.front_id() : 1;
  rate_limit_ = std::max(0, config.max_requests_per_second());
  if (!config.fill_mode().empty() && !ParseFillMode(config.fill_mode(), &fill_mode_)) {
    throw std::runtime_error("unknown fill mode \"" + config.fill_mode() + "\"");
  }
  trading_day_ = config.trading_day().empty() ? NowText("%Y%m%d") : config.trading_day();
  system_name_ = config.system_name();
  for (const Instrument& instrument : config.instruments()) {
    // Just a target for the check; the instrument keeps its text and ModeOf parses it again when
    // an order is matched.
    FillMode mode;
    if (!instrument.fill_mode().empty() && !ParseFillMode(instrument.fill_mode(), &mode)) {
      throw std::runtime_error("unknown fill mode of " + instrument.instrument_id());
    }
    if (instrument.instrument_id().empty() || instrument.lower_limit() > instrument.upper_limit()) {
      throw std::runtime_error("bad instrument \"" + instrument.instrument_id() + "\"");
    }
    instruments_.push_back(instrument);
  }
  for (const Account& account : config.accounts()) {
    if (account.user_id().empty()) throw std::runtime_error("account without user id");
    AccountBook book;
    book.config = account;
    // The positions live in book.holdings from here on. SaveState copies this config and then adds
    // the current holdings, so positions left in it would be saved twice.
    book.config.clear_positions();
    if (book.config.investor_id().empty()) book.config.set_investor_id(account.user_id());
    book.cash = account.cash();
    for (const Position& position : account.positions()) {
      // Holdings are keyed by instrument id alone, so a second position entry for the same
      // instrument overwrites the first.
      Holding& holding = book.holdings[position.instrument_id()];
      holding.exchange_id = position.exchange_id();
      holding.earlier = position.volume();
      holding.today = position.today_volume();
      holding.cost_price = position.cost_price();
    }
    accounts_[account.user_id()] = book;
  }
}

// Null for an unknown user. Code that dereferences the result at once relies on a user id that
// came from a successful login, or from an order booked under one.
FrontEngine::AccountBook* FrontEngine::FindAccount(const std::string& user_id) {
  auto it = accounts_.find(user_id);
  return it == accounts_.end() ? nullptr : &it->second;
}

// An empty exchange id matches any exchange, and the first match in configuration order wins. With
// the same id listed on two exchanges, a request that names none gets the one configured first. An
// empty instrument id finds nothing, because the constructor refuses such instruments.
const Instrument* FrontEngine::FindInstrument(const std::string& exchange_id,
                                              const std::string& instrument_id) const {
  for (const Instrument& instrument : instruments_) {
    if (instrument.instrument_id() == instrument_id &&
        (exchange_id.empty() || instrument.exchange_id() == exchange_id)) {
      return &instrument;
    }
  }
  return nullptr;
}

// The instrument's own mode overrides the global one. The parse result can be ignored because the
// constructor has already refused unknown texts.
FillMode FrontEngine::ModeOf(const Instrument& instrument) const {
  FillMode mode = fill_mode_;
  if (!instrument.fill_mode().empty()) ParseFillMode(instrument.fill_mode(), &mode);
  return mode;
}

// Front 1, session 7 and reference "42" give "1:7:42". The separators keep 1 and 23 apart from 12
// and 3. The reference is compared as text, so "1" and "01" name different orders.
std::string FrontEngine::OrderKey(int32_t front_id, int32_t session_id, const std::string& ref) {
  return std::to_string(front_id) + ":" + std::to_string(session_id) + ":" + ref;
}

// The map holds the next number to give out, not the last one used. An exchange seen for the first
// time starts from the map's 0, is lifted to 1, returns 1 and leaves 2 behind.
int64_t FrontEngine::TakeNumber(std::map<std::string, int64_t>& counters,
                                const std::string& exchange) {
  int64_t& next = counters[exchange];
  if (next < 1) next = 1;
  return next++;
}

// Returns a reference, so a user without a flow needs a static empty list to refer to. The list of
// a user who has one keeps growing as Publish adds frames.
const std::vector<std::string>& FrontEngine::Flow(const std::string& user_id) const {
  static const std::vector<std::string> empty;
  auto it = flows_.find(user_id);
  return it == flows_.end() ? empty : it->second;
}

// Appends one return to the user's flow and passes it to the sink if there is one. The number
// follows from the position: with flow_start_after_ 0 the first frame gets 1 and the third 3; with
// 4294967295 the first gets 0. Frames must therefore be appended in order and not be removed, or
// later numbers would repeat.
void FrontEngine::Publish(const std::string& user_id, uint16_t function, const void* record,
                          std::size_t size, const CSecurityFtdcRspInfoField* info) {
  std::vector<std::string>& flow = flows_[user_id];
  std::string frame;
  // Modulo 2^32: a flow started near the end of the numbers goes on with 0, 1, ...
  const uint32_t sequence_no = flow_start_after_ + static_cast<uint32_t>(flow.size()) + 1u;
  EncodeFrame(function, 0, true, sequence_no, info, record, size, &frame);
  flow.push_back(std::move(frame));
  dirty_ = true;
  // Called after the append, so a sink that looks at Flow already finds this frame there.
  if (sink_ != nullptr) sink_->OnFlowReturn(user_id, flow.back());
}

// The frame is a copy of the whole record as it stands, so call this after the record has been
// brought up to date. A client follows an order through the series of these copies.
void FrontEngine::PublishOrder(const OrderBook& order) {
  Publish(order.user_id, kRtnOrder, &order.record, sizeof order.record, nullptr);
}

// ---- Login ---------------------------------------------------------------------------

void FrontEngine::Login(const CSecurityFtdcReqUserLoginField& req, int32_t request_id,
                        SessionIdentity* session, ReplyTarget& reply) {
  std::string broker = ReadText(req.broker_id);
  std::string user = ReadText(req.user_id);
  std::string password = ReadText(req.password);
  AccountBook* account = FindAccount(user);
  int error = kErrNone;
  // The refusal switch wins over the account check, so even correct credentials get the refused
  // error. An unknown user, a wrong broker and a wrong password share one error code.
  if (refuse_logins_)
    error = kErrLoginRefused;
  else if (account == nullptr || account->config.broker_id() != broker ||
           account->config.password() != password)
    error = kErrInvalidLogin;
  if (error != kErrNone) {
    CSecurityFtdcRspInfoField info = MakeRspInfo(error);
    Answer<LoginAnswerRecord>(reply, kRspUserLogin, request_id, true, nullptr, &info);
    return;
  }
  // The session is filled in after the checks, so a failed login leaves it as it was.
  session->logged_in = true;
  session->broker_id = broker;
  session->user_id = user;
  session->front_id = front_id_;
  // Each login takes a new session id. Order references may then start over in a new session
  // without clashing, since the session id is part of the order key. The counter is part of the
  // saved state, hence dirty_.
  session->session_id = next_session_id_++;
  dirty_ = true;
  auto answer = Zeroed<LoginAnswerRecord>();
  CopyText(answer.login.trading_day, trading_day_);
  CopyText(answer.login.login_time, NowText("%H:%M:%S"));
  CopyText(answer.login.broker_id, broker);
  CopyText(answer.login.user_id, user);
  CopyText(answer.login.system_name, system_name_);
  answer.login.front_id = session->front_id;
  answer.login.session_id = session->session_id;
  // Lets the client continue its order references above the highest one seen from this user in any
  // session.
  CopyText(answer.login.max_order_ref, std::to_string(account->max_order_ref));
  answer.max_requests_per_second = rate_limit_;
  CSecurityFtdcRspInfoField info = MakeRspInfo(kErrNone);
  Answer(reply, kRspUserLogin, request_id, true, &answer, &info);
}

// ---- Order insert --------------------------------------------------------------------

void FrontEngine::RefuseInsert(const CSecurityFtdcInputOrderField& req, int32_t request_id,
                               int error_id, const std::string& user_id, ReplyTarget& reply) {
  CSecurityFtdcRspInfoField info = MakeRspInfo(error_id);
  Answer(reply, kRspOrderInsert, request_id, true, &req, &info);
  // The refusal also goes into the user's flow, so a sink can pass it beyond the requesting
  // connection. Without a login the caller passes an empty user id, and the direct answer is all
  // there is.
  if (!user_id.empty()) Publish(user_id, kErrRtnOrderInsert, &req, sizeof req, &info);
}

void FrontEngine::OrderInsert(const SessionIdentity& session,
                              const CSecurityFtdcInputOrderField& req, int32_t request_id,
                              ReplyTarget& reply) {
  if (!session.logged_in) {
    RefuseInsert(req, request_id, kErrNotLoggedIn, "", reply);
    return;
  }
  // Cannot be null: Login sets logged_in for accounts it has found, and accounts are added in the
  // constructor alone.
  AccountBook& account = *FindAccount(session.user_id);
  std::string ref = ReadText(req.order_ref);
  std::string key = OrderKey(session.front_id, session.session_id, ref);
  // Done before the checks, so the reference of a refused order counts towards the highest one
  // too.
  NoteOrderRef(account, ref);
  CheckedInsert checked;
  int error = CheckInsertFields(req, &checked);
  // Each check runs if the earlier ones passed, so the first error is the one reported: a bad
  // field hides a duplicate, and a duplicate hides missing cash. CheckFunds has to come last
  // because it uses the instrument, side and price that CheckInsertFields stored.
  if (error == kErrNone && order_by_key_.count(key) != 0) error = kErrDuplicateOrder;
  if (error == kErrNone) error = CheckFunds(req, account, &checked);
  if (error != kErrNone) {
    RefuseInsert(req, request_id, error, session.user_id, reply);
    return;
  }
  OrderBook& order = BookOrder(session, req, request_id, key, checked, account);
  CSecurityFtdcRspInfoField ok = MakeRspInfo(kErrNone);
  Answer(reply, kRspOrderInsert, request_id, true, &req, &ok);
  // The accepted state is published before matching, so a client sees the direct answer, then the
  // working order, then any trades with the order states they lead to.
  PublishOrder(order);
  MatchNewOrder(order, req, checked);
}

void FrontEngine::NoteOrderRef(AccountBook& account, const std::string& ref) {
  // The highest reference seen from the user, given to later logins.
  char* end = nullptr;
  // Parses the leading digits: "42" and "42a" both give 42, while a reference without a leading
  // number leaves end at the start and is ignored. A value such as 5000000000 is ignored as well,
  // since the field holds 32 bits.
  long ref_number = std::strtol(ref.c_str(), &end, 10);
  if (end != ref.c_str() && ref_number > account.max_order_ref && ref_number <= INT32_MAX) {
    account.max_order_ref = static_cast<int32_t>(ref_number);
    dirty_ = true;
  }
}

// Checks what can be judged without the account and fills in the instrument, side and price for
// the later steps. The price in *out is valid only when kErrNone is returned.
int FrontEngine::CheckInsertFields(const CSecurityFtdcInputOrderField& req,
                                   CheckedInsert* out) const {
  const Instrument* instrument =
      FindInstrument(ReadText(req.exchange_id), ReadText(req.instrument_id));
  out->instrument = instrument;
  out->buy = req.direction == kDirectionBuy;
  if (instrument == nullptr) return kErrUnknownInstrument;
  if (req.direction != kDirectionBuy && req.direction != kDirectionSell) return kErrBadField;
  // Buys must come in lots of 100, while a sell may be any positive volume so that odd remainders
  // can be sold: 150 is refused as a buy and passes as a sell.
  if (req.volume <= 0 || (out->buy && req.volume % 100 != 0)) return kErrBadVolume;
  // An any-price order ignores the request's limit price and takes the instrument's last price,
  // which is then used for freezing cash and for the fill.
  if (req.price_type == kPriceTypeBestOfCounterparty) {
    out->price = instrument->last_price();
    return kErrNone;
  }
  if (req.price_type != kPriceTypeLimit) return kErrBadPrice;
  std::string text = ReadText(req.limit_price);
  char* price_end = nullptr;
  out->price = std::strtod(text.c_str(), &price_end);
  const double price = out->price;
  // The test is written as !(price > 0) so that a NaN, for which every comparison is false, is
  // refused too. The 1e-9 margin lets a price equal to a limit pass despite binary rounding.
  if (price_end == text.c_str() || !(price > 0) || price < instrument->lower_limit() - 1e-9 ||
      price > instrument->upper_limit() + 1e-9) {
    return kErrBadPrice;
  }
  return kErrNone;
}

// Decides whether the account can cover the order but reserves nothing yet; BookOrder does that
// with the values stored here. Sells leave the freeze amount alone and buys leave the holding
// alone.
int FrontEngine::CheckFunds(const CSecurityFtdcInputOrderField& req, AccountBook& account,
                            CheckedInsert* checked) const {
  if (checked->buy) {
    // The whole limit value is needed up front: 300 at 10.25 asks for 3075.00, compared with the
    // cash that other open orders have not frozen.
    checked->freeze = RoundMoney(checked->price * req.volume);
    if (account.cash - account.frozen_cash < checked->freeze - 1e-9) return kErrNoCash;
    return kErrNone;
  }
  auto it = account.holdings.find(checked->instrument->instrument_id());
  Holding* holding = it == account.holdings.end() ? nullptr : &it->second;
  checked->holding = holding;
  // Volume bought today can be sold at once. With 300 from earlier days, 200 from today and 100
  // frozen by other sells, up to 400 can be sold.
  if (holding == nullptr || holding->earlier + holding->today - holding->frozen < req.volume) {
    return kErrNoPosition;
  }
  return kErrNone;
}

// Builds the order record, reserves its cash or volume, and enters it in the list and both
// indexes. It checks nothing itself, so it may run only after CheckInsertFields and CheckFunds
// have both passed. Publishing is left to the caller.
FrontEngine::OrderBook& FrontEngine::BookOrder(const SessionIdentity& session,
                                               const CSecurityFtdcInputOrderField& req,
                                               int32_t request_id, const std::string& key,
                                               const CheckedInsert& checked, AccountBook& account) {
  const Instrument& instrument = *checked.instrument;
  OrderBook order;
  order.user_id = session.user_id;
  CSecurityFtdcOrderField& r = order.record;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.broker_id, req.broker_id, sizeof r.broker_id);
  std::memcpy(r.investor_id, req.investor_id, sizeof r.investor_id);
  CopyText(r.instrument_id, instrument.instrument_id());
  std::memcpy(r.order_ref, req.order_ref, sizeof r.order_ref);
  CopyText(r.user_id, ReadText(req.user_id));
  // Taken from the instrument rather than the request, which may leave the exchange empty. Looking
  // an order up by its exchange order id needs the real exchange.
  CopyText(r.exchange_id, instrument.exchange_id());
  r.price_type = req.price_type;
  r.direction = req.direction;
  std::memcpy(r.offset_flag, req.offset_flag, sizeof r.offset_flag);
  std::memcpy(r.hedge_flag, req.hedge_flag, sizeof r.hedge_flag);
  // For an any-price order this records the last price used in place of a limit.
  CopyText(r.limit_price, PriceText(checked.price));
  r.volume_total_original = req.volume;
  r.time_condition = req.time_condition;
  r.volume_condition = req.volume_condition;
  r.contingent_condition = req.contingent_condition;
  r.force_close_reason = req.force_close_reason;
  r.min_volume = req.min_volume;
  r.request_id = request_id;
  CopyText(r.exchange_inst_id, instrument.instrument_id());
  CopyText(r.trading_day, trading_day_);
  CopyText(r.insert_date, trading_day_);
  CopyText(r.insert_time, NowText("%H:%M:%S"));
  // Number 37 becomes "000000000037". The local id drops the first four digits and reads
  // "00000037".
  char sys_id[32];
  std::snprintf(sys_id, sizeof sys_id, "%012lld",
                static_cast<long long>(TakeNumber(next_order_sys_id_, instrument.exchange_id())));
  CopyText(r.order_sys_id, sys_id);
  CopyText(r.order_local_id, sys_id + 4);
  r.order_submit_status = kOrderSubmitAccepted;
  r.order_status = kOrderStatusWorking;
  r.order_type = kOrderTypeNormal;
  r.volume_traded = 0;
  r.volume_total = req.volume;
  r.front_id = session.front_id;
  r.session_id = session.session_id;
  CopyText(r.status_msg, StatusTextGbk(StatusText::kAccepted));
  // The reserve is written to the order and added to the account or holding. The account's frozen
  // cash is thus the sum over its orders, and a holding's frozen volume the sum over its sells.
  // LoadState rebuilds both totals from the orders on this basis.
  if (checked.buy) {
    order.frozen_cash = checked.freeze;
    account.frozen_cash += checked.freeze;
  } else {
    order.frozen_volume = req.volume;
    // Not null here: CheckFunds refuses a sell without a holding.
    checked.holding->frozen += req.volume;
  }
  // The local order is moved from here on, and r with it, so later changes go through
  // orders_[index].
  orders_.push_back(std::move(order));
  std::size_t index = orders_.size() - 1;
  // Both indexes store positions in orders_, not pointers, so they hold while the list grows.
  // Removing or reordering orders would make them point at the wrong entries.
  order_by_key_[key] = index;
  order_by_sys_id_[{instrument.exchange_id(), sys_id}] = index;
  orders_[index].record.sequence_no = static_cast<int32_t>(index + 1);
  return orders_[index];
}

// Picks the price and the number of fills. In fill and partial mode a limit order trades at its
// own limit, whatever the last price is; market mode compares the two. An order left alone here
// stays working until FillResting or a cancel.
void FrontEngine::MatchNewOrder(OrderBook& order, const CSecurityFtdcInputOrderField& req,
                                const CheckedInsert& checked) {
  const Instrument& instrument = *checked.instrument;
  double price = checked.price;
  FillMode mode = ModeOf(instrument);
  if (req.price_type == kPriceTypeBestOfCounterparty) {
    // An any-price order never rests: it fills at the last price, in parts in that mode.
    if (mode != FillMode::kPartial) mode = FillMode::kFill;
  } else if (mode == FillMode::kMarket) {
    double last = instrument.last_price();
    // With a last price of 10.30, a buy at 10.50 trades, at 10.30 rather than its limit, and a buy
    // at 10.20 rests. For a sell the comparison is reversed.
    bool marketable = checked.buy ? price >= last - 1e-9 : price <= last + 1e-9;
    if (!marketable) return;  // rests until canceled
    price = last;
  }
  switch (mode) {
    case FillMode::kFill:
    case FillMode::kMarket:
      Fill(order, req.volume, price);
      break;
    case FillMode::kPartial: {
      // The first part is about half, in whole lots when there are at least 200: 500 splits into
      // 200 and 300, and 150 into 75 and 75. A volume of 1 gives 0 here, so the fill is skipped
      // and the whole order trades in the next step.
      int32_t first = req.volume >= 200 ? (req.volume / 200) * 100 : req.volume / 2;
      if (first > 0) Fill(order, first, price);
      Fill(order, req.volume - first, price);
      break;
    }
    case FillMode::kRest:
      break;
  }
}

// The one path for a trade, whether on insert or later. The books change first, so both returns
// describe the finished state, and the trade is published ahead of the order. The volume must be
// above 0 and no more than what is left of the order.
void FrontEngine::Fill(OrderBook& order, int32_t volume, double price) {
  ApplyFill(order, volume, price);
  RecordTrade(order, volume, price);
  PublishOrder(order);
}

void FrontEngine::ApplyFill(OrderBook& order, int32_t volume, double price) {
  CSecurityFtdcOrderField& r = order.record;
  AccountBook& account = *FindAccount(order.user_id);
  std::string instrument = ReadText(r.instrument_id);
  // Creates the holding on the first buy of an instrument; the exchange id is still empty then and
  // is filled in below.
  Holding& holding = account.holdings[instrument];
  if (holding.exchange_id.empty()) holding.exchange_id = ReadText(r.exchange_id);
  double amount = RoundMoney(price * volume);
  if (r.direction == kDirectionBuy) {
    // Release the frozen share of this fill, priced at the order's frozen price.
    int32_t remaining = r.volume_total_original - r.volume_traded;
    // Releases in proportion to what was open before this fill. A buy of 500 at 10.00 froze 5000:
    // a fill of 200 releases 5000 * 200 / 500 = 2000, and the last 300 release 3000 * 300 / 300,
    // which leaves nothing. If the fill price is below the limit, the difference becomes available
    // cash again.
    double release = remaining > 0 ? order.frozen_cash * volume / remaining : order.frozen_cash;
    order.frozen_cash -= release;
    account.frozen_cash -= release;
    account.cash = RoundMoney(account.cash - amount);
    // Read before today's volume grows, because the average below needs the old count. Holding 100
    // at 10.00 and buying 300 at 12.00 gives (1000 + 3600) / 400 = 11.50.
    int32_t held = holding.earlier + holding.today;
    holding.cost_price = (holding.cost_price * held + amount) / (held + volume);
    holding.today += volume;
  } else {
    order.frozen_volume -= volume;
    holding.frozen -= volume;
    // Earlier days' volume is used up first. With 100 earlier and 300 today, a sell of 250 takes
    // 100 and then 150. The average cost stays as it is on a sell.
    int32_t from_earlier = std::min(holding.earlier, volume);
    holding.earlier -= from_earlier;
    holding.today -= volume - from_earlier;
    account.cash = RoundMoney(account.cash + amount);
  }
  // Repeated division and subtraction can leave a tiny remainder; anything under half a cent
  // counts as zero, so an account without open buys shows no frozen cash.
  if (std::fabs(account.frozen_cash) < 0.005) account.frozen_cash = 0;
  r.volume_traded += volume;
  // volume_total is what remains open, not the order's size, which stays in volume_total_original.
  // Reaching 0 is what makes the order filled.
  r.volume_total = r.volume_total_original - r.volume_traded;
  bool all = r.volume_total <= 0;
  r.order_status = all ? kOrderStatusFilled : kOrderStatusPartlyFilled;
  CopyText(r.status_msg, StatusTextGbk(all ? StatusText::kAllTraded : StatusText::kPartTraded));
  CopyText(r.update_time, NowText("%H:%M:%S"));
}

// Copies the order's identity into a trade record, stores it for QueryTrades and publishes it. The
// volume and price are those of this one fill, so an order filled in two parts leaves two trades
// with the same order_sys_id.
void FrontEngine::RecordTrade(const OrderBook& order, int32_t volume, double price) {
  const CSecurityFtdcOrderField& r = order.record;
  TradeEntry trade;
  trade.user_id = order.user_id;
  CSecurityFtdcTradeField& t = trade.record;
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.broker_id, r.broker_id, sizeof t.broker_id);
  std::memcpy(t.investor_id, r.investor_id, sizeof t.investor_id);
  std::memcpy(t.instrument_id, r.instrument_id, sizeof t.instrument_id);
  std::memcpy(t.order_ref, r.order_ref, sizeof t.order_ref);
  CopyText(t.user_id, ReadText(r.user_id));
  std::memcpy(t.exchange_id, r.exchange_id, sizeof t.exchange_id);
  char trade_id[32];
  // Trade ids count per exchange, apart from the order ids: number 12 becomes "0000000012". The
  // same id can therefore appear on two exchanges.
  std::snprintf(trade_id, sizeof trade_id, "%010lld",
                static_cast<long long>(TakeNumber(next_trade_id_, ReadText(r.exchange_id))));
  CopyText(t.trade_id, trade_id);
  std::memcpy(t.order_sys_id, r.order_sys_id, sizeof t.order_sys_id);
  t.trading_role = kTradingRoleBroker;
  std::memcpy(t.exchange_inst_id, r.exchange_inst_id, sizeof t.exchange_inst_id);
  // The order carries these flags as arrays, a trade as one character, so the first element is
  // taken.
  t.offset_flag = r.offset_flag[0];
  t.hedge_flag = r.hedge_flag[0];
  t.direction = r.direction;
  CopyText(t.price, PriceText(price));
  t.volume = volume;
  CopyText(t.trade_date, trading_day_);
  CopyText(t.trade_time, NowText("%H:%M:%S"));
  std::memcpy(t.order_local_id, r.order_local_id, sizeof t.order_local_id);
  t.sequence_no = static_cast<int32_t>(trades_.size() + 1);
  CopyText(t.trading_day, trading_day_);
  trades_.push_back(trade);
  Publish(order.user_id, kRtnTrade, &t, sizeof t, nullptr);
}

// Applies the volume to every matching open order separately and returns how many orders traded,
// not how many shares. A volume of 300 against resting orders of 500 and 200 trades 300 and 200
// and returns 2. An empty instrument id matches all, across all users. The caller must pass a
// volume above 0.
int FrontEngine::FillResting(int32_t volume, const std::string& instrument_id) {
  int traded = 0;
  for (OrderBook& order : orders_) {
    CSecurityFtdcOrderField& r = order.record;
    if (IsFinal(r.order_status) || ReadText(r.order_sys_id).empty()) continue;
    if (!instrument_id.empty() && ReadText(r.instrument_id) != instrument_id) continue;
    const int32_t remaining = r.volume_total_original - r.volume_traded;
    if (remaining <= 0) continue;
    const double price = std::strtod(ReadText(r.limit_price).c_str(), nullptr);
    // Capped at the open volume, so an order cannot trade more than it asked for. The last price
    // and the fill mode play no part here.
    Fill(order, std::min(volume, remaining), price);
    ++traded;
  }
  if (traded > 0) dirty_ = true;
  return traded;
}

// ---- Order action --------------------------------------------------------------------

void FrontEngine::RefuseAction(const CSecurityFtdcOrderActionField& req, int32_t request_id,
                               int error_id, const std::string& user_id, ReplyTarget& reply) {
  CSecurityFtdcRspInfoField info = MakeRspInfo(error_id);
  Answer(reply, kRspOrderAction, request_id, true, &req, &info);
  // As with inserts, the flow gets the error too, provided the request came from a logged-in user.
  if (!user_id.empty()) Publish(user_id, kErrRtnOrderAction, &req, sizeof req, &info);
}

void FrontEngine::OrderAction(const SessionIdentity& session,
                              const CSecurityFtdcOrderActionField& req, int32_t request_id,
                              ReplyTarget& reply) {
  if (!session.logged_in) {
    RefuseAction(req, request_id, kErrNotLoggedIn, "", reply);
    return;
  }
  std::string sys_id = ReadText(req.order_sys_id);
  OrderBook* order = nullptr;
  // An exchange order id takes precedence. Otherwise the front, session and reference come from
  // the request and not from the current session, so a user who has logged in again can still
  // cancel orders of an earlier session.
  if (!sys_id.empty()) {
    // Exchange order ids repeat across exchanges: without its exchange id none is found.
    auto it = order_by_sys_id_.find({ReadText(req.exchange_id), sys_id});
    if (it != order_by_sys_id_.end()) order = &orders_[it->second];
  } else {
    auto it = order_by_key_.find(OrderKey(req.front_id, req.session_id, ReadText(req.order_ref)));
    if (it != order_by_key_.end()) order = &orders_[it->second];
  }
  // Another user's order gets the same answer as one that does not exist, so the reply does not
  // reveal it.
  if (order == nullptr || order->user_id != session.user_id) {
    RefuseAction(req, request_id, kErrUnknownOrder, session.user_id, reply);
    return;
  }
  if (req.action_flag != kActionCancel) {
    RefuseAction(req, request_id, kErrBadField, session.user_id, reply);
    return;
  }
  CSecurityFtdcOrderField& r = order->record;
  // This test keeps a reserve from being released twice, and a filled order from turning into a
  // canceled one.
  if (IsFinal(r.order_status)) {
    RefuseAction(req, request_id, kErrOrderFinal, session.user_id, reply);
    return;
  }
  AccountBook& account = *FindAccount(order->user_id);
  // Returns what is still reserved, which after a partial fill is the share of the unfilled part.
  // The order's own amount must drop to 0 as well, or saving and loading the state would freeze
  // that cash again.
  account.frozen_cash -= order->frozen_cash;
  if (std::fabs(account.frozen_cash) < 0.005) account.frozen_cash = 0;
  order->frozen_cash = 0;
  // Holds for sells alone. The guard also keeps the cancel of a buy from creating an empty holding
  // through operator[].
  if (order->frozen_volume > 0) {
    account.holdings[ReadText(r.instrument_id)].frozen -= order->frozen_volume;
    order->frozen_volume = 0;
  }
  // The traded volume stays in the record, so a partly filled order ends as canceled with its
  // earlier fills still counted.
  r.order_status = kOrderStatusCanceled;
  CopyText(r.cancel_time, NowText("%H:%M:%S"));
  CopyText(r.update_time, NowText("%H:%M:%S"));
  CopyText(r.status_msg, StatusTextGbk(StatusText::kCanceled));
  CSecurityFtdcRspInfoField ok = MakeRspInfo(kErrNone);
  Answer(reply, kRspOrderAction, request_id, true, &req, &ok);
  PublishOrder(*order);
}

// ---- Queries -------------------------------------------------------------------------

void FrontEngine::QueryAccount(const SessionIdentity& session, int32_t request_id,
                               ReplyTarget& reply) {
  AccountBook* account = session.logged_in ? FindAccount(session.user_id) : nullptr;
  if (account == nullptr) {
    CSecurityFtdcRspInfoField info = MakeRspInfo(kErrNotLoggedIn);
    Answer<CSecurityFtdcTradingAccountField>(reply, kRspQryTradingAccount, request_id, true,
                                             nullptr, &info);
    return;
  }
  auto r = Zeroed<CSecurityFtdcTradingAccountField>();
  CopyText(r.broker_id, account->config.broker_id());
  CopyText(r.account_id, account->config.investor_id());
  r.frozen_cash = RoundMoney(account->frozen_cash);
  // Cash is reduced when a buy trades, not when it is placed, so the frozen part is still inside
  // the balance and has to be taken off here.
  r.available = RoundMoney(account->cash - account->frozen_cash);
  r.balance = RoundMoney(account->cash);
  // The configured starting cash. LoadState replaces book->cash but not the configuration, so this
  // stays the same after a saved state is loaded.
  r.pre_balance = account->config.cash();
  Answer(reply, kRspQryTradingAccount, request_id, true, &r,
         static_cast<const CSecurityFtdcRspInfoField*>(nullptr));
}

void FrontEngine::QueryOrders(const SessionIdentity& session, const CSecurityFtdcQryOrderField& req,
                              int32_t request_id, ReplyTarget& reply) {
  std::string instrument = ReadText(req.instrument_id);
  std::string exchange = ReadText(req.exchange_id);
  std::string sys_id = ReadText(req.order_sys_id);
  // The failure switch comes before the login test, so it answers every session with the error.
  if (fail_order_queries_) {
    CSecurityFtdcRspInfoField info = MakeRspInfo(kErrQueryFailed);
    Answer<CSecurityFtdcOrderField>(reply, kRspQryOrder, request_id, true, nullptr, &info);
    return;
  }
  std::vector<const CSecurityFtdcOrderField*> found;
  // Without a login nothing is collected, and the reply is the same empty one as for a user
  // without orders. An empty filter matches everything; filters that are given must all match.
  if (session.logged_in) {
    for (const OrderBook& order : orders_) {
      const CSecurityFtdcOrderField& r = order.record;
      if (order.user_id != session.user_id) continue;
      if (!instrument.empty() && instrument != ReadText(r.instrument_id)) continue;
      if (!exchange.empty() && exchange != ReadText(r.exchange_id)) continue;
      if (!sys_id.empty() && sys_id != ReadText(r.order_sys_id)) continue;
      found.push_back(&r);
    }
  }
  // An empty result still needs one frame marked as last, without a record; otherwise the client
  // would wait for an end that does not come. The loop below then has nothing to send.
  if (found.empty()) {
    Answer<CSecurityFtdcOrderField>(reply, kRspQryOrder, request_id, true, nullptr, nullptr);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    // One frame per order, with the last flag on the final one alone.
    Answer(reply, kRspQryOrder, request_id, i + 1 == found.size(), found[i],
           static_cast<const CSecurityFtdcRspInfoField*>(nullptr));
  }
}

void FrontEngine::QueryTrades(const SessionIdentity& session, const CSecurityFtdcQryTradeField& req,
                              int32_t request_id, ReplyTarget& reply) {
  std::string instrument = ReadText(req.instrument_id);
  std::string exchange = ReadText(req.exchange_id);
  std::string trade_id = ReadText(req.trade_id);
  // Has its own switch, so trade queries can fail while order queries still work.
  if (fail_trade_queries_) {
    CSecurityFtdcRspInfoField info = MakeRspInfo(kErrQueryFailed);
    Answer<CSecurityFtdcTradeField>(reply, kRspQryTrade, request_id, true, nullptr, &info);
    return;
  }
  // Points into trades_ without copying, which holds because nothing here adds a trade before the
  // frames are built.
  std::vector<const CSecurityFtdcTradeField*> found;
  if (session.logged_in) {
    for (const TradeEntry& trade : trades_) {
      const CSecurityFtdcTradeField& t = trade.record;
      if (trade.user_id != session.user_id) continue;
      if (!instrument.empty() && instrument != ReadText(t.instrument_id)) continue;
      if (!exchange.empty() && exchange != ReadText(t.exchange_id)) continue;
      if (!trade_id.empty() && trade_id != ReadText(t.trade_id)) continue;
      found.push_back(&t);
    }
  }
  if (found.empty()) {
    Answer<CSecurityFtdcTradeField>(reply, kRspQryTrade, request_id, true, nullptr, nullptr);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    Answer(reply, kRspQryTrade, request_id, i + 1 == found.size(), found[i],
           static_cast<const CSecurityFtdcRspInfoField*>(nullptr));
  }
}

void FrontEngine::QueryPositions(const SessionIdentity& session,
                                 const CSecurityFtdcQryInvestorPositionField& req,
                                 int32_t request_id, ReplyTarget& reply) {
  std::string instrument = ReadText(req.instrument_id);
  // Holds records by value, since they are put together here and not stored anywhere.
  std::vector<CSecurityFtdcInvestorPositionField> found;
  AccountBook* account = session.logged_in ? FindAccount(session.user_id) : nullptr;
  if (account != nullptr) {
    for (const auto& [id, holding] : account->holdings) {
      if (!instrument.empty() && instrument != id) continue;
      // One record per day part: earlier days, then today; the frozen volume goes with
      // the earlier part when there is one.
      for (char part : {kPositionEarlierDays, kPositionToday}) {
        int32_t volume = part == kPositionEarlierDays ? holding.earlier : holding.today;
        // A holding that has been sold out stays in the map with volume 0 and yields no record.
        // One with 100 from earlier days and 200 from today yields two.
        if (volume <= 0) continue;
        auto r = Zeroed<CSecurityFtdcInvestorPositionField>();
        CopyText(r.instrument_id, id);
        CopyText(r.broker_id, account->config.broker_id());
        CopyText(r.investor_id, account->config.investor_id());
        r.posi_direction = kPositionLong;
        r.hedge_flag = kHedgeSpeculation;
        r.position_date = part;
        r.yd_position = part == kPositionEarlierDays ? holding.earlier : 0;
        r.position = volume;
        bool takes_frozen = part == kPositionEarlierDays || holding.earlier <= 0;
        r.frozen_volume = takes_frozen ? holding.frozen : 0;
        // Both day parts share one average cost, so the two records add up to the cost of the
        // whole holding, apart from rounding to cents.
        r.position_cost = RoundMoney(holding.cost_price * volume);
        r.open_amount = r.position_cost;
        CopyText(r.trading_day, trading_day_);
        CopyText(r.exchange_id, holding.exchange_id);
        found.push_back(r);
      }
    }
  }
  if (found.empty()) {
    Answer<CSecurityFtdcInvestorPositionField>(reply, kRspQryInvestorPosition, request_id, true,
                                               nullptr, nullptr);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    Answer(reply, kRspQryInvestorPosition, request_id, i + 1 == found.size(), &found[i],
           static_cast<const CSecurityFtdcRspInfoField*>(nullptr));
  }
}

// ---- State ---------------------------------------------------------------------------

FrontState FrontEngine::SaveState(bool without_flow) const {
  // Builds a complete snapshot and leaves dirty_ alone. The frozen totals are not written, because
  // LoadState works them out from the saved orders.
  FrontState state;
  for (const auto& [user, book] : accounts_) {
    Account* account = state.add_accounts();
    *account = book.config;
    // Replaces the configured cash in the copied account with the current amount.
    account->set_cash(book.cash);
    for (const auto& [id, holding] : book.holdings) {
      Position* position = account->add_positions();
      position->set_exchange_id(holding.exchange_id);
      position->set_instrument_id(id);
      position->set_volume(holding.earlier);
      position->set_today_volume(holding.today);
      position->set_cost_price(holding.cost_price);
    }
    SavedUser* saved = state.add_users();
    saved->set_user_id(user);
    saved->set_max_order_ref(book.max_order_ref);
  }
  for (const OrderBook& order : orders_) {
    SavedOrder* saved = state.add_orders();
    saved->set_user_id(order.user_id);
    // The raw bytes of the struct, so a saved order can be read back only where the record has the
    // same layout. LoadState compares the size before it copies.
    saved->set_record(&order.record, sizeof order.record);
    saved->set_frozen_cash(order.frozen_cash);
    saved->set_frozen_volume(order.frozen_volume);
  }
  for (const TradeEntry& trade : trades_) {
    state.add_trades(&trade.record, sizeof trade.record);
    state.add_trade_users(trade.user_id);
  }
  for (const auto& [user, flow] : flows_) {
    if (without_flow) break;
    for (const std::string& frame : flow) {
      SavedFlowEntry* entry = state.add_flow();
      entry->set_user_id(user);
      entry->set_frame(frame);
    }
  }
  state.set_next_session_id(next_session_id_);
  // The start number has meaning only together with the saved frames, whose numbers were counted
  // from it.
  if (!without_flow) state.set_flow_start_after(flow_start_after_);
  // Starts at 1, the first number TakeNumber gives out, so a state without any orders or trades
  // still holds a usable counter.
  int64_t highest_order_sys_id = 1, highest_trade_id = 1;
  for (const auto& [exchange, next] : next_order_sys_id_) {
    (*state.mutable_next_order_sys_ids())[exchange] = next;
    highest_order_sys_id = std::max(highest_order_sys_id, next);
  }
  for (const auto& [exchange, next] : next_trade_id_) {
    (*state.mutable_next_trade_ids())[exchange] = next;
    highest_trade_id = std::max(highest_trade_id, next);
  }
  // The old global counters too, so a simulator that numbers globally reuses no number.
  state.set_next_order_sys_id(highest_order_sys_id);
  state.set_next_trade_id(highest_trade_id);
  return state;
}

// Lays a saved state over an engine already built from its configuration. Accounts come first,
// because their frozen amounts are reset there and the orders then add theirs back. An account
// that is in the configuration but not in the state keeps its configured cash and positions.
void FrontEngine::LoadState(const FrontState& state) {
  for (const Account& saved : state.accounts()) {
    AccountBook* book = FindAccount(saved.user_id());
    if (book == nullptr) continue;  // the account left the configuration
    book->cash = saved.cash();
    book->frozen_cash = 0;
    book->holdings.clear();
    for (const Position& position : saved.positions()) {
      Holding& holding = book->holdings[position.instrument_id()];
      holding.exchange_id = position.exchange_id();
      holding.earlier = position.volume();
      holding.today = position.today_volume();
      holding.cost_price = position.cost_price();
    }
  }
  for (const SavedUser& user : state.users()) {
    if (AccountBook* book = FindAccount(user.user_id())) book->max_order_ref = user.max_order_ref();
  }
  orders_.clear();
  order_by_key_.clear();
  order_by_sys_id_.clear();
  for (const SavedOrder& saved : state.orders()) {
    AccountBook* book = FindAccount(saved.user_id());
    // Skips orders whose user is gone or whose record has another size. The indexes use the
    // position in orders_ and not in the saved list, so a skipped order leaves no gap.
    if (book == nullptr || saved.record().size() != sizeof(CSecurityFtdcOrderField)) continue;
    OrderBook order;
    order.user_id = saved.user_id();
    std::memcpy(&order.record, saved.record().data(), sizeof order.record);
    order.frozen_cash = saved.frozen_cash();
    order.frozen_volume = saved.frozen_volume();
    // Rebuilds the totals order by order: two open buys that hold 2000 and 3000 give the account
    // 5000 frozen. Filled and canceled orders add nothing, as their reserves are already 0.
    book->frozen_cash += order.frozen_cash;
    book->holdings[ReadText(order.record.instrument_id)].frozen += order.frozen_volume;
    orders_.push_back(order);
    const CSecurityFtdcOrderField& r = orders_.back().record;
    order_by_key_[OrderKey(r.front_id, r.session_id, ReadText(r.order_ref))] = orders_.size() - 1;
    order_by_sys_id_[{ReadText(r.exchange_id), ReadText(r.order_sys_id)}] = orders_.size() - 1;
  }
  trades_.clear();
  // Records and user ids are two parallel lists matched by position, so reading stops at the end
  // of the shorter one.
  for (int i = 0; i < state.trades_size() && i < state.trade_users_size(); ++i) {
    if (state.trades(i).size() != sizeof(CSecurityFtdcTradeField)) continue;
    TradeEntry trade;
    trade.user_id = state.trade_users(i);
    std::memcpy(&trade.record, state.trades(i).data(), sizeof trade.record);
    trades_.push_back(trade);
  }
  flows_.clear();
  // The frames go back in unchanged, with their sequence numbers already encoded, so the saved
  // order must be kept. The start number is taken over only when there are frames; a state saved
  // without the flow leaves the engine's own start in place.
  for (const SavedFlowEntry& entry : state.flow()) flows_[entry.user_id()].push_back(entry.frame());
  if (!flows_.empty()) flow_start_after_ = state.flow_start_after();
  // The higher value wins, so the counter does not go back. A reused session id could make a new
  // order's key equal to that of a restored one, and the insert would be refused as a duplicate.
  next_session_id_ = std::max(next_session_id_, state.next_session_id());
  LoadCounters(state.next_order_sys_ids(), state.next_order_sys_id(), &next_order_sys_id_);
  LoadCounters(state.next_trade_ids(), state.next_trade_id(), &next_trade_id_);
}

void FrontEngine::LoadCounters(const google::protobuf::Map<std::string, int64_t>& by_exchange,
                               int64_t global, std::map<std::string, int64_t>* counters) const {
  // Replaces the counters completely. Per-exchange values win when there are any; an exchange
  // missing from them starts at 1 on its first TakeNumber.
  counters->clear();
  if (!by_exchange.empty()) {
    for (const auto& [exchange, next] : by_exchange) (*counters)[exchange] = next;
    return;
  }
  // A state from before exchanges were numbered apart: its numbers were unique across
  // exchanges, so every exchange goes on after the one counter.
  for (const Instrument& instrument : instruments_) {
    (*counters)[instrument.exchange_id()] = std::max<int64_t>(1, global);
  }
}

}  // namespace ltsfront
