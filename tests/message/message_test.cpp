// Wire-level behaviour and layout of the platform's message schema.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "api.pb.h"
#include "enums.pb.h"
#include "md.pb.h"
#include "risk.pb.h"
#include "td.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Elements are int because a literal such as 0xFF would be a narrowing error in a list of signed
// char. Each value is cut to its low byte, and zero bytes are kept because the string is built by
// length, not from a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Hex dump, so that a mismatch shows which byte differs.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, 0xBA would be negative and the shift
  // would give a negative index into kDigits. As written, 0xBA gives digits 11 and 10, "ba".
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// EXPECT is used because ASSERT contains a plain return and does not compile in a function that
// returns a value. After a failure the caller still gets whatever out holds.
std::string Serialize(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// The message is built by a callable, not up front, so that a failure inside Serialize is reported
// under the trace of its own case.
struct WireCase {
  const char* name;
  std::function<std::string()> serialize;
  std::string expected;
};

TEST(MessageWire, SerializesToExpectedBytes) {
  const std::vector<WireCase> cases = {
      {"default Order is empty", [] { return Serialize(message::Order()); }, ""},
      {"ExecRpt order_id set empty is present with length 0",
       [] {
         message::ExecRpt r;
         // Presence is tracked apart from the value, so an empty string still goes out: tag 0x1A
         // (field 3, length-delimited), then length 0.
         r.set_order_id("");
         return Serialize(r);
       },
       Bytes({0x1A, 0x00})},
      {"ExecRpt order_id unset is absent",
       [] {
         message::ExecRpt r;
         r.set_cl_ord_id("X");
         return Serialize(r);
       },
       Bytes({0x12, 0x01, 'X'})},
      {"negative int32 is a ten-byte varint",
       [] {
         message::ExecRpt r;
         // A negative int32 is sign-extended to 64 bits before encoding. Sixty-four one bits in
         // groups of seven make nine 0xFF bytes and a last 0x01, after tag 0x48 (field 9, varint).
         r.set_ord_rej_reason(-1);
         return Serialize(r);
       },
       Bytes({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"Order fields go out in number order, not declaration order",
       [] {
         message::Order o;
         // Field 23 needs a two-byte tag: 23 * 8 + 2 = 186, written as 0xBA 0x01. It comes last in
         // the output although it is set first here.
         o.set_symbol("S");  // 23, declared before status
         o.set_status(message::OrderStatus_PendingNew);
         o.set_cl_ord_id("C");
         return Serialize(o);
       },
       Bytes({0x1A, 0x01, 'C', 0x58, 0x0A, 0xBA, 0x01, 0x01, 'S'})},
      {"Indicator open_count alone is field 29",
       [] {
         message::Indicator i;
         // The tag is 29 * 8 + 0 = 232, which no longer fits in seven bits and becomes 0xE8 0x01.
         i.set_open_count(7);
         return Serialize(i);
       },
       Bytes({0xE8, 0x01, 0x07})},
      {"QueryCalendarRsp data is not packed",
       [] {
         message::QueryCalendarRsp r;
         // Each element repeats tag 0x11 (field 2, 64-bit); a packed field would have one 0x12 tag
         // and a length of 24. Doubles are little-endian, so 1.0 (0x3FF0000000000000) ends in 0xF0
         // 0x3F.
         r.add_data(1.0);
         r.add_data(2.0);
         r.add_data(-0.5);
         return Serialize(r);
       },
       Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,  //
              0x11, 0, 0, 0, 0, 0, 0, 0x00, 0x40,  //
              0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF})},
      {"QueryPositionRsp with emptied data is empty",
       [] {
         message::QueryPositionRsp r;
         r.add_data()->set_sec_id("600000");
         // A repeated field has no presence of its own: once its elements are gone, nothing
         // records that it was ever touched.
         r.mutable_data()->Clear();
         return Serialize(r);
       },
       ""},
      {"Order inside QueryOrderRsp is a length-delimited field 2",
       [] {
         message::QueryOrderRsp r;
         r.add_data()->set_cl_ord_id("A");
         return Serialize(r);
       },
       Bytes({0x12, 0x03, 0x1A, 0x01, 'A'})},
      {"reading RiskConfig instrument_rules does not set it",
       [] {
         message::RiskConfig c;
         c.set_enable(true);
         // The cast only discards the result. Had the read marked the field as present, more bytes
         // would follow 0x18 0x01.
         static_cast<void>(c.instrument_rules());
         return Serialize(c);
       },
       Bytes({0x18, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.serialize()), Hex(c.expected));
  }
}

// An enum-typed field that receives a number its enumeration lacks stays unset and keeps
// the number among the unknown fields, so that it is forwarded unchanged.
TEST(MessageWire, UndefinedEnumNumberIsKeptAsUnknownField) {
  struct Case {
    // Points at the immutable default instance, which serves only as a source of the descriptor
    // and of New().
    const Message* prototype;
    const char* field;
    int value;
    bool defined;
  };
  const Case cases[] = {
      {&message::BrokerAccount::default_instance(), "account_type", 5, false},
      {&message::BrokerAccount::default_instance(), "account_type", 3, true},
      {&message::IndicatorRiskRule::default_instance(), "indicator", 9, false},
      {&message::IndicatorRiskRule::default_instance(), "indicator", 8, true},
  };
  for (const auto& c : cases) {
    const Descriptor* d = c.prototype->GetDescriptor();
    SCOPED_TRACE(d->name() + "." + c.field + " = " + std::to_string(c.value));
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->type(), FieldDescriptor::TYPE_ENUM);
    ASSERT_LT(f->number(), 16);  // one-byte tag below
    // Tag with wire type 0 (varint), then the value. Both must stay below 128 to fit one byte
    // each, hence the limit on the field number: 16 << 3 is already 128.
    const std::string wire = Bytes({f->number() << 3, c.value});

    // New() makes an empty message of the prototype's concrete type and hands ownership to the
    // caller.
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(wire));
    const auto* r = m->GetReflection();
    EXPECT_EQ(r->HasField(*m, f), c.defined);
    // An unset enum field reads as its default, which is number 0 for both fields in the table.
    EXPECT_EQ(r->GetEnumValue(*m, f), c.defined ? c.value : 0);
    const auto& unknown = r->GetUnknownFields(*m);
    if (c.defined) {
      EXPECT_TRUE(unknown.empty());
    } else {
      // Fatal on mismatch, since field(0) below must not be read from an empty set.
      ASSERT_EQ(unknown.field_count(), 1);
      EXPECT_EQ(unknown.field(0).number(), f->number());
      EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(c.value));
    }
    EXPECT_EQ(Hex(Serialize(*m)), Hex(wire));
  }
  // The accessor the gateway uses agrees with reflection.
  message::BrokerAccount account;
  // 0x10 is field 2 as a varint: the first table case again, through the generated accessors.
  ASSERT_TRUE(account.ParseFromString(Bytes({0x10, 0x05})));
  EXPECT_FALSE(account.has_account_type());
  EXPECT_EQ(account.account_type(), message::BrokerAccount::UNKNOWN);
}

// The parser matches fields by number and wire type, not by name. A field numbered differently in
// To would therefore read as unset and turn up among the unknown fields, which the last check
// excludes.
template <typename From, typename To>
void ExpectStatusCrossParses() {
  From from;
  from.set_state(3);
  from.set_err_code("-2");
  from.set_err_msg("refused");
  To to;
  ASSERT_TRUE(to.ParseFromString(Serialize(from)));
  EXPECT_EQ(to.state(), 3);
  EXPECT_EQ(to.err_code(), "-2");
  EXPECT_EQ(to.err_msg(), "refused");
  EXPECT_TRUE(to.unknown_fields().empty());
}

TEST(MessageWire, StrategyAndAccountStatusParseEachOther) {
  ExpectStatusCrossParses<message::Strategy::StrategyStatus,
                          message::BrokerAccount::AccountStatus>();
  ExpectStatusCrossParses<message::BrokerAccount::AccountStatus,
                          message::Strategy::StrategyStatus>();
}

TEST(MessageWire, TickPricesAreSingleAndAmountsDoublePrecision) {
  // Has more digits than a float can hold, so a trip through a single-precision field must change
  // it, while a double comes back bit for bit and can be compared exactly.
  const double value = 10.123456789;
  message::Tick sent;
  sent.set_last_price(value);
  sent.set_cum_amount(value);
  message::Tick tick;
  ASSERT_TRUE(tick.ParseFromString(Serialize(sent)));
  EXPECT_EQ(tick.last_price(), static_cast<float>(value));
  EXPECT_NE(static_cast<double>(tick.last_price()), value);
  EXPECT_EQ(tick.cum_amount(), value);
}

// The declaration order fixes the layout of the generated classes, which the platform
// client library shares; it differs from the number order in many messages.
TEST(MessageSchema, DeclarationOrderAndFileLayout) {
  // The index is the position in the declaration, the number is the one on the wire. In Order,
  // symbol sits at index 5 with number 23, and volume at index 17 with number 15.
  struct FieldAt {
    const Descriptor* message;
    int index;
    const char* name;
    int number;
  };
  const FieldAt fields[] = {
      {message::Order::descriptor(), 4, "ex_ord_id", 21},
      {message::Order::descriptor(), 5, "symbol", 23},
      {message::Order::descriptor(), 17, "volume", 15},
      {message::ExecRpt::descriptor(), 1, "account_id", 16},
      {message::Cash::descriptor(), 1, "account_id", 21},
      {message::Position::descriptor(), 7, "volume_today", 23},
      {message::Position::descriptor(), 23, "exec_id", 18},
      {message::BrokerAccount::descriptor(), 8, "broker_captcha", 14},
      {message::Indicator::descriptor(), 8, "open_count", 29},
      {message::PositionInout::descriptor(), 9, "vwap", 6},
      {message::Tick::descriptor(), 0, "symbol", 21},
      {message::Bar::descriptor(), 4, "utc_endtime", 15},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.message->name() + "[" + std::to_string(f.index) + "]");
    // Must stop here on failure, because field() requires an index within the count.
    ASSERT_LT(f.index, f.message->field_count());
    EXPECT_EQ(f.message->field(f.index)->name(), f.name);
    EXPECT_EQ(f.message->field(f.index)->number(), f.number);
  }
  EXPECT_EQ(message::Position::descriptor()->field_count(), 24);
  // Number 4 is a gap in both messages, and the lookup answers null for it.
  EXPECT_EQ(message::Position::descriptor()->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(message::BrokerAccount::descriptor()->FindFieldByNumber(4), nullptr);

  const FieldDescriptor* account_type =
      message::BrokerAccount::descriptor()->FindFieldByName("account_type");
  ASSERT_NE(account_type, nullptr);
  // Comparing pointers is enough: a descriptor pool holds one descriptor object per type.
  EXPECT_EQ(account_type->enum_type(), message::BrokerAccount::AccountType_descriptor());
  const FieldDescriptor* indicator =
      message::IndicatorRiskRule::descriptor()->FindFieldByName("indicator");
  ASSERT_NE(indicator, nullptr);
  EXPECT_EQ(indicator->enum_type(), message::IndicatorName_descriptor());

  const FileDescriptor* api = message::QueryOrderRsp::descriptor()->file();
  // Fatal, as the loop below reads four dependencies by index.
  ASSERT_EQ(api->dependency_count(), 4);
  const char* const deps[] = {"md.proto", "td.proto", "fund.proto", "risk.proto"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(api->dependency(i)->name(), deps[i]);
  EXPECT_EQ(api->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(api->message_type_count(), 46);
  // With the count fixed above, this pins the last position, so a message added after it or moved
  // there is noticed.
  EXPECT_EQ(api->message_type(api->message_type_count() - 1)->name(), "CombinePositionReq");
  EXPECT_EQ(message::Order::descriptor()->file()->message_type_count(), 10);
  EXPECT_EQ(message::Order::descriptor()->index(), 1);
  EXPECT_EQ(message::BrokerAccount::descriptor()->index(), 9);
  EXPECT_EQ(message::ExecType_descriptor()->file()->dependency_count(), 0);
  EXPECT_EQ(message::Order::descriptor()->file()->dependency_count(), 0);
}

}  // namespace
