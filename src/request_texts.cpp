#include "request_texts.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <iterator>
#include <utility>
#include <vector>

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

// The fields of a place request that go to the broker; every other text field is read
// by the platform only.
const TextLimit kPlaceBrokerFields[] = {
    {"sec_id", kInstrumentBytes, true, message::OrderRejectReason_IllegalSymbol, "characters"},
    {"exchange", kExchangeBytes, true, message::OrderRejectReason_IllegalSymbol, "characters"},
};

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

// The limit of a field of a place request.
TextLimit PlaceLimit(const std::string& name) {
  for (const TextLimit& limit : kPlaceBrokerFields)
    if (name == limit.name) return limit;
  return TextLimit{nullptr, kMaxPlatformText, false, message::OrderRejectReason_UnknownReason,
                   "bytes"};
}

// A string field of a place request and its limit.
struct PlaceField {
  const google::protobuf::FieldDescriptor* field;
  TextLimit limit;
};

// The string fields of Order with their limits, found once: a place request's checks then
// read each field without looking its limit up by name.
const std::vector<PlaceField>& PlaceFields() {
  static const std::vector<PlaceField> fields = [] {
    std::vector<PlaceField> out;
    const google::protobuf::Descriptor* descriptor = message::Order::descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* field = descriptor->field(i);
      if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING)
        out.push_back(PlaceField{field, PlaceLimit(field->name())});
    }
    return out;
  }();
  return fields;
}

std::optional<TextRefusal> Check(const std::string& name, const std::string& text,
                                 const TextLimit& limit) {
  if (text.size() > limit.bytes)
    return TextRefusal{limit.reason, "OVRA:" + name + " longer than " +
                                         std::to_string(limit.bytes) + " " + limit.unit};
  if (limit.to_broker && text.find('\0') != std::string::npos)
    return TextRefusal{limit.reason, "OVRA:" + name + " contains a zero byte"};
  return std::nullopt;
}

}  // namespace

std::optional<TextRefusal> CheckPlaceTexts(const message::Order& order) {
  for (const PlaceField& place : PlaceFields()) {
    std::optional<TextRefusal> refusal =
        Check(place.field->name(), TextOf(order, place.field), place.limit);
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
  const google::protobuf::Reflection* reflection = order.GetReflection();
  for (const PlaceField& place : PlaceFields()) {
    if (TextOf(order, place.field).size() > place.limit.bytes)
      reflection->ClearField(&order, place.field);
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
