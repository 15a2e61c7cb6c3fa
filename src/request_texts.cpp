#include "request_texts.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <iterator>
#include <utility>

#include "enums.pb.h"
#include "trader_records.h"

namespace {

// A text field's limit and what the limit stands for.
struct TextLimit {
  const char* name;
  std::size_t bytes;
  bool to_broker;    // copied into a broker record: a zero byte would cut it
  int32_t reason;    // reject reason of a place request
  const char* unit;  // a broker field's width counts characters, as the insert record says
};

constexpr std::size_t kInstrumentBytes = sizeof(CSecurityFtdcInputOrderField::instrument_id) - 1;
constexpr std::size_t kExchangeBytes = sizeof(CSecurityFtdcInputOrderField::exchange_id) - 1;
static_assert(sizeof(CSecurityFtdcOrderActionField::instrument_id) - 1 == kInstrumentBytes);

// The fields a cancel request uses: the broker's, then the one echoed in its report.
const TextLimit kCancelFields[] = {
    {"order_id", kMaxPlatformText, true, -1, "bytes"},
    {"sec_id", kInstrumentBytes, true, -1, "characters"},
    {"cl_ord_id", kMaxPlatformText, false, -1, "bytes"},
};

const std::string& TextOf(const message::Order& order,
                          const google::protobuf::FieldDescriptor* field) {
  static const std::string kEmpty;
  if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING ||
      field->is_repeated())
    return kEmpty;
  std::string scratch;  // unused: singular string fields are returned by reference
  return order.GetReflection()->GetStringReference(order, field, &scratch);
}

// A string field of a place request, read through its generated accessor (every place
// request reads each of them: reflection cost more than the rest of the request's checks),
// and its limit. The table names every string field of Order, which a test holds against
// the schema.
struct PlaceField {
  const char* name;
  const std::string& (message::Order::*text)() const;
  void (message::Order::*clear)();
  TextLimit limit;
};

constexpr TextLimit kPlatformOnly{nullptr, kMaxPlatformText, false,
                                  message::OrderRejectReason_UnknownReason, "bytes"};
constexpr TextLimit kBrokerSymbol(std::size_t bytes) {
  return TextLimit{nullptr, bytes, true, message::OrderRejectReason_IllegalSymbol, "characters"};
}

const PlaceField kPlaceFields[] = {
    {"strategy_id", &message::Order::strategy_id, &message::Order::clear_strategy_id,
     kPlatformOnly},
    {"account_id", &message::Order::account_id, &message::Order::clear_account_id, kPlatformOnly},
    {"cl_ord_id", &message::Order::cl_ord_id, &message::Order::clear_cl_ord_id, kPlatformOnly},
    {"order_id", &message::Order::order_id, &message::Order::clear_order_id, kPlatformOnly},
    {"ex_ord_id", &message::Order::ex_ord_id, &message::Order::clear_ex_ord_id, kPlatformOnly},
    {"symbol", &message::Order::symbol, &message::Order::clear_symbol, kPlatformOnly},
    {"exchange", &message::Order::exchange, &message::Order::clear_exchange,
     kBrokerSymbol(kExchangeBytes)},
    {"sec_id", &message::Order::sec_id, &message::Order::clear_sec_id,
     kBrokerSymbol(kInstrumentBytes)},
    {"ord_rej_reason_detail", &message::Order::ord_rej_reason_detail,
     &message::Order::clear_ord_rej_reason_detail, kPlatformOnly},
};

std::optional<TextRefusal> Check(const char* name, const std::string& text,
                                 const TextLimit& limit) {
  if (text.size() > limit.bytes)
    return TextRefusal{limit.reason, std::string("OVRA:") + name + " longer than " +
                                         std::to_string(limit.bytes) + " " + limit.unit};
  if (limit.to_broker && text.find('\0') != std::string::npos)
    return TextRefusal{limit.reason, std::string("OVRA:") + name + " contains a zero byte"};
  return std::nullopt;
}

}  // namespace

std::optional<TextRefusal> CheckPlaceTexts(const message::Order& order) {
  for (const PlaceField& place : kPlaceFields) {
    std::optional<TextRefusal> refusal = Check(place.name, (order.*place.text)(), place.limit);
    if (refusal) return refusal;
  }
  return std::nullopt;
}

std::optional<TextRefusal> CheckCancelTexts(const message::Order& order) {
  const google::protobuf::Descriptor* descriptor = order.GetDescriptor();
  for (const TextLimit& limit : kCancelFields) {
    std::optional<TextRefusal> refusal =
        Check(limit.name, TextOf(order, descriptor->FindFieldByName(limit.name)), limit);
    if (refusal) return refusal;
  }
  return std::nullopt;
}

void DropOversizedTexts(message::Order& order) {
  for (const PlaceField& place : kPlaceFields) {
    if ((order.*place.text)().size() > place.limit.bytes) (order.*place.clear)();
  }
}

std::optional<std::string> CheckLoginTexts(const message::BrokerAccount& account) {
  // The user id goes into the investor id of every order and query, the narrower field.
  static_assert(sizeof(CSecurityFtdcInputOrderField::investor_id) <=
                sizeof(CSecurityFtdcReqUserLoginField::user_id));
  const std::pair<const char*, const std::string*> broker_fields[] = {
      {"broker_id", &account.broker_id()},
      {"broker_username", &account.broker_username()},
      {"broker_password", &account.broker_password()},
  };
  const std::size_t widths[] = {sizeof(CSecurityFtdcReqUserLoginField::broker_id) - 1,
                                sizeof(CSecurityFtdcInputOrderField::investor_id) - 1,
                                sizeof(CSecurityFtdcReqUserLoginField::password) - 1};
  for (std::size_t i = 0; i < std::size(widths); ++i) {
    const std::optional<TextRefusal> refusal =
        Check(broker_fields[i].first, *broker_fields[i].second,
              TextLimit{nullptr, widths[i], true, 0, "characters"});
    if (refusal) return refusal->text;
  }
  if (account.broker_uri().find('\0') != std::string::npos)
    return std::string("OVRA:broker_uri contains a zero byte");
  return std::nullopt;
}
