#include "sim_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "decimal_text.h"
#include "msgtype.pb.h"

namespace ovra::sim {
namespace {

constexpr int kDefaultWaitMs = 5000;

std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ParseDouble(const std::string& s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && *v >= 0;
}

// A name from `names` or its number.
bool ParseCode(const std::string& s, const std::map<std::string, int>& names, int* v) {
  auto it = names.find(Lower(s));
  if (it != names.end()) {
    *v = it->second;
    return true;
  }
  for (const auto& [name, code] : names)
    if (std::to_string(code) == s) {
      *v = code;
      return true;
    }
  return false;
}

const std::map<std::string, int> kSides = {{"bid", 1}, {"buy", 1}, {"ask", 2}, {"sell", 2}};
const std::map<std::string, int> kEffects = {
    {"open", 1}, {"close", 2}, {"closetoday", 3}, {"closeyesterday", 4}};
const std::map<std::string, int> kOrderTypes = {{"lmt", 0},  {"boc", 1}, {"bop", 2}, {"b5tc", 3},
                                                {"b5tl", 4}, {"ioc", 5}, {"fok", 6}, {"aon", 7},
                                                {"mtl", 8},  {"exe", 9}};

CommandResult Fail(std::string why) { return {false, std::move(why), false}; }
CommandResult Ok(std::string text) { return {true, "ok " + std::move(text), false}; }

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* SimCommands::Help() {
  return R"(commands (one per line; '#' starts a comment line):
  login BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]
                        ask the gateway to log in a broker account (MT_LOGIN_REQ)
  order EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME
                        place an order (MT_PLACE_ORDER_REQ); prints its cl_ord_id
                        SIDE bid|ask (the side of the position: closing a bid
                        position sells), EFFECT open|close|closetoday|closeyesterday,
                        TYPE lmt|boc|bop|b5tc|b5tl|ioc|fok|aon|mtl|exe; numbers also work
  resend CL_ORD_ID      send an order's place request again, same fields and cl_ord_id
  cancel CL_ORD_ID      cancel an order placed here (MT_CANCEL_ORDER_REQ)
  query-order CL_ORD_ID ask for an order's state (MT_QUERY_ORDER_REQ)
  cash                  query cash (MT_QUERY_CASH_REQ)
  positions [SEC_ID]    query positions (MT_QUERY_POSITION_REQ)
  logout                ask the gateway to log out and end (MT_LOGOUT_REQ)
  orders                print the unfinished orders as they would be answered
  ledger                print every order: state, volume, filled volume, fills
  check-ledger          fail on a ledger violation (two final states, a fill twice on
                        one connection, a report without cl_ord_id or a fill without
                        exec_id, fills over the volume); the ok line counts the fills
                        and those resent on a later connection
  expect PATTERN [TIMEOUT_MS]
                        wait for a received message line containing PATTERN; '*' in
                        PATTERN separates pieces that must occur in that order; each
                        line satisfies one expect (default 5000 ms)
  wait-connected [TIMEOUT_MS]   wait until a gateway has logged in (default 5000 ms)
  hold-unfinished       hold the answer to the next unfinished-orders request
  release-unfinished    send the held answer now
  delay-unfinished MS   delay the answer to the next unfinished-orders request
  sleep MS              pause
  read-rate BYTES_PER_SECOND
                        read the gateway's connection at most this fast, as a service
                        that falls behind (heartbeats are still answered as they are
                        read); 0: as fast as it arrives (the default)
  send-garbage          fault: send bytes that are not a frame (bad length)
  send-oversize         fault: send a header announcing a frame over 16 MiB
  send-bad-payload      fault: send a place-order frame whose payload does not parse
  send-unhandled [TYPE] fault: send an empty frame of a type the gateway does not handle
                        (default 100, MT_TICK)
  send-truncated        fault: send half a frame, then close the connection
  close                 close the gateway's connection
  blackhole             fault: stop reading and writing the gateway's connection without
                        closing it, until a new connection replaces it
  help                  this text
  quit | exit           end the simulator)";
}

CommandResult SimCommands::Run(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  const auto words = Split(line);
  if (words.empty() || words[0][0] == '#') return {true, "", false};
  const std::string& cmd = words[0];
  const std::size_t argc = words.size() - 1;
  auto send = [&](std::uint32_t type, const google::protobuf::MessageLite* msg,
                  const std::string& what) {
    return service_.Send(type, msg) ? Ok(what) : Fail("no gateway is logged in");
  };

  if (cmd == "help") return {true, Help(), false};
  if (cmd == "quit" || cmd == "exit") return {true, "ok bye", true};

  if (cmd == "login") {
    if (argc < 4 || argc > 5)
      return Fail("usage: login BROKER_URI BROKER_ID USER PASSWORD [ACCOUNT_ID]");
    message::BrokerAccount a;
    a.set_account_id(argc == 5 ? words[5] : words[3]);
    a.set_broker_uri(words[1]);
    a.set_broker_id(words[2]);
    a.set_broker_username(words[3]);
    a.set_broker_password(words[4]);
    account_id_ = a.account_id();
    return send(message::MT_LOGIN_REQ, &a, "login account_id=" + a.account_id());
  }
  if (cmd == "order") {
    if (argc != 7) return Fail("usage: order EXCHANGE CODE SIDE EFFECT TYPE PRICE VOLUME");
    message::Order o;
    int side = 0, effect = 0, type = 0;
    double price = 0, volume = 0;
    if (!ParseCode(words[3], kSides, &side)) return Fail("bad side " + words[3]);
    if (!ParseCode(words[4], kEffects, &effect)) return Fail("bad position effect " + words[4]);
    if (!ParseCode(words[5], kOrderTypes, &type)) return Fail("bad order type " + words[5]);
    if (!ParseDouble(words[6], &price)) return Fail("bad price " + words[6]);
    if (!ParseDouble(words[7], &volume) || volume <= 0) return Fail("bad volume " + words[7]);
    o.set_strategy_id("sim");
    o.set_account_id(account_id_);
    o.set_exchange(words[1]);
    o.set_sec_id(words[2]);
    o.set_symbol(words[1] + "." + words[2]);
    o.set_side(side);
    o.set_position_effect(effect);
    o.set_order_type(type);
    o.set_price(price);
    o.set_volume(volume);
    o.set_sending_time(NowSeconds());
    const std::string id = ledger_.Place(o);
    if (!service_.Send(message::MT_PLACE_ORDER_REQ, &o)) {
      ledger_.Forget(id);
      return Fail("no gateway is logged in");
    }
    return Ok("order cl_ord_id=" + id);
  }
  if (cmd == "resend") {
    if (argc != 1) return Fail("usage: resend CL_ORD_ID");
    message::Order o;
    if (!ledger_.FindPlaced(words[1], &o)) return Fail("no order " + words[1]);
    return send(message::MT_PLACE_ORDER_REQ, &o, "resend cl_ord_id=" + o.cl_ord_id());
  }
  if (cmd == "cancel" || cmd == "query-order") {
    if (argc != 1) return Fail("usage: " + cmd + " CL_ORD_ID");
    message::Order placed;
    if (!ledger_.Find(words[1], &placed)) return Fail("no order " + words[1]);
    message::Order o;
    o.set_strategy_id(placed.strategy_id());
    o.set_account_id(placed.account_id());
    o.set_cl_ord_id(placed.cl_ord_id());
    o.set_order_id(placed.order_id());
    o.set_exchange(placed.exchange());
    o.set_sec_id(placed.sec_id());
    o.set_symbol(placed.symbol());
    o.set_side(placed.side());
    o.set_position_effect(placed.position_effect());
    const bool cancel = cmd == "cancel";
    return send(cancel ? message::MT_CANCEL_ORDER_REQ : message::MT_QUERY_ORDER_REQ, &o,
                cmd + " cl_ord_id=" + o.cl_ord_id() + " order_id=" + o.order_id());
  }
  if (cmd == "cash") return send(message::MT_QUERY_CASH_REQ, nullptr, "cash");
  if (cmd == "positions") {
    if (argc > 1) return Fail("usage: positions [SEC_ID]");
    message::Position p;
    p.set_account_id(account_id_);
    if (argc == 1) p.set_sec_id(words[1]);
    return send(message::MT_QUERY_POSITION_REQ, &p, "positions");
  }
  if (cmd == "logout") return send(message::MT_LOGOUT_REQ, nullptr, "logout");

  if (cmd == "orders") {
    const auto rsp = ledger_.Unfinished();
    std::ostringstream s;
    s << "orders unfinished=" << rsp.data_size();
    for (const auto& o : rsp.data())
      s << "\n  " << o.cl_ord_id() << " order_id=" << o.order_id() << " status=" << o.status()
        << " filled_volume=" << o.filled_volume();
    return Ok(s.str());
  }
  if (cmd == "ledger") {
    const LedgerTotals t = ledger_.Totals();
    std::ostringstream s;
    s << "ledger orders=" << t.orders << " fills=" << t.fills << " resent=" << t.resent;
    for (const LedgerOrder& o : ledger_.Orders())
      s << "\n  " << o.cl_ord_id << " status=" << o.status << " final=" << o.final_status
        << " volume=" << o.volume << " filled=" << o.filled << " fills=" << o.fills;
    return Ok(s.str());
  }
  if (cmd == "check-ledger") {
    const auto v = ledger_.Violations();
    if (v.empty()) {
      const LedgerTotals t = ledger_.Totals();
      return Ok("check-ledger fills=" + std::to_string(t.fills) +
                " resent=" + std::to_string(t.resent));
    }
    std::string why = "ledger check failed:";
    for (const auto& x : v) why += "\n  " + x;
    return Fail(why);
  }
  if (cmd == "expect") {
    // PATTERN is the rest of the line; a last word of digits is the timeout.
    std::string rest = line.substr(line.find("expect") + 6);
    rest.erase(0, rest.find_first_not_of(" \t"));
    int timeout = kDefaultWaitMs;
    const std::size_t sp = rest.find_last_of(" \t");
    if (sp != std::string::npos && ParseDecimal(rest.substr(sp + 1), 0, 3600000, &timeout)) {
      rest = rest.substr(0, sp);
      rest.erase(rest.find_last_not_of(" \t") + 1);
    }
    if (rest.empty()) return Fail("usage: expect PATTERN [TIMEOUT_MS]");
    const LineMatcher m(rest);
    std::string got;
    if (!service_.Expect(m, timeout, &got))
      return Fail("no message matching " + rest + " within " + std::to_string(timeout) + " ms");
    return Ok("expect matched " + got);
  }
  if (cmd == "wait-connected") {
    int timeout = kDefaultWaitMs;
    if (argc > 1 || (argc == 1 && !ParseDecimal(words[1], 0, 3600000, &timeout)))
      return Fail("usage: wait-connected [TIMEOUT_MS]");
    return service_.WaitConnected(timeout)
               ? Ok("connected")
               : Fail("no gateway logged in within " + std::to_string(timeout) + " ms");
  }
  if (cmd == "sleep" || cmd == "delay-unfinished") {
    int ms = 0;
    if (argc != 1 || !ParseDecimal(words[1], 0, 3600000, &ms)) return Fail("usage: " + cmd + " MS");
    if (cmd == "sleep")
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
      service_.DelayUnfinished(ms);
    return Ok(cmd);
  }
  if (cmd == "read-rate") {
    int rate = 0;
    if (argc != 1 || !ParseDecimal(words[1], 0, 2000000000, &rate))
      return Fail("usage: read-rate BYTES_PER_SECOND");
    service_.SetReadRate(rate);
    return Ok("read-rate " + std::to_string(rate));
  }
  if (cmd == "hold-unfinished") {
    service_.HoldUnfinished();
    return Ok(cmd);
  }
  if (cmd == "release-unfinished") {
    service_.ReleaseUnfinished();
    return Ok(cmd);
  }

  // Fault injection.
  std::string bytes;
  bool close_after = false;
  if (cmd == "send-garbage") {
    bytes = std::string("\xff\xff\xff\xff garbage, not a frame", 25);
  } else if (cmd == "send-oversize") {
    wire::AppendHeader(bytes, wire::kMaxFrameLength + 1, message::MT_PLACE_ORDER_REQ);
  } else if (cmd == "send-bad-payload") {
    wire::AppendHeader(bytes, 7, message::MT_PLACE_ORDER_REQ);
    bytes += std::string("\x1a\x09\x41", 3);  // a string field longer than the payload
  } else if (cmd == "send-unhandled") {
    int type = message::MT_TICK;
    if (argc > 1 || (argc == 1 && !ParseDecimal(words[1], 1, 2000000000, &type)))
      return Fail("usage: send-unhandled [TYPE]");
    wire::AppendEmptyFrame(bytes, static_cast<std::uint32_t>(type));
  } else if (cmd == "send-truncated") {
    wire::AppendHeader(bytes, 100, message::MT_PLACE_ORDER_REQ);
    bytes += std::string(10, '\0');
    close_after = true;
  } else if (cmd == "close") {
    return service_.CloseGateway() ? Ok("close") : Fail("no gateway is logged in");
  } else if (cmd == "blackhole") {
    return service_.BlackholeGateway() ? Ok("blackhole") : Fail("no gateway is logged in");
  } else {
    return Fail("unknown command " + cmd + " (try help)");
  }
  return service_.SendRaw(std::move(bytes), close_after) ? Ok(cmd)
                                                         : Fail("no gateway is logged in");
}

}  // namespace ovra::sim
