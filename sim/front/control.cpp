/*
 * Turns one line of text into a call on the engine or the server and returns the reply line. The
 * line is trimmed and split on blanks, and an if chain tests the command word together with its
 * arguments, so a number that does not parse ends at the unknown-command reply. Order matching and
 * query switches go to FrontEngine, connection and frame handling to FrontServer, and save runs
 * the given callback.
 */
#include "control.h"

#include <boost/algorithm/string.hpp>
#include <sstream>
#include <vector>

#include "decimal_text.h"

namespace ltsfront {

std::string ApplyControlCommand(const std::string& line, FrontEngine& engine, FrontServer& server,
                                const std::function<bool()>& save) {
  std::vector<std::string> words;
  std::string trimmed = boost::trim_copy(line);
  boost::split(words, trimmed, boost::is_space(), boost::token_compress_on);
  // An empty line still splits into one empty word, so words[0] exists and the line ends as an
  // unknown command.
  const std::string& command = words[0];
  std::string argument = words.size() > 1 ? words[1] : "";
  int number = 0;
  if (command == "drop" && words.size() == 1) {
    server.DropAll();
  } else if (command == "refuse-logins" && (argument == "on" || argument == "off")) {
    engine.set_refuse_logins(argument == "on");
  } else if (command == "silent-logins" && words.size() == 2 &&
             (argument == "on" || argument == "off")) {
    server.set_silent_logins(argument == "on");
  } else if (command == "rate" && ParseDecimal(argument, 0, kMaxNineDigitNumber, &number)) {
    engine.set_rate_limit(number);
  } else if (command == "delay" && ParseDecimal(argument, 0, kMaxNineDigitNumber, &number)) {
    server.set_delay_ms(number);
  } else if (command == "mode") {
    FillMode mode;
    if (!ParseFillMode(argument, &mode)) return "error unknown mode \"" + argument + "\"";
    engine.set_fill_mode(mode);
  } else if (command == "front-id" && ParseDecimal(argument, 0, kMaxNineDigitNumber, &number) &&
             number > 0) {
    engine.set_front_id(number);
  } else if (command == "fill-resting" && ParseDecimal(argument, 0, kMaxNineDigitNumber, &number) &&
             number > 0 && words.size() <= 3) {
    // The volume caps each order by itself; it is not a total shared among them.
    const int traded = engine.FillResting(number, words.size() == 3 ? words[2] : "");
    return "ok " + trimmed + " (" + std::to_string(traded) + " orders traded)";
  } else if (command == "query-error" && (argument == "on" || argument == "off") &&
             words.size() <= 3) {
    const std::string kinds = words.size() == 3 ? words[2] : "all";
    if (kinds != "orders" && kinds != "trades" && kinds != "all")
      return "error unknown query kind \"" + kinds + "\"";
    // Each test excludes the other kind, so "all" passes both and sets both switches, while a kind
    // left out keeps its setting.
    if (kinds != "trades") engine.set_fail_order_queries(argument == "on");
    if (kinds != "orders") engine.set_fail_trade_queries(argument == "on");
  } else if (command == "drop-after" && words.size() == 2 &&
             (argument == "off" || ParseDecimal(argument, 0, kMaxNineDigitNumber, &number))) {
    server.set_drop_after(number);  // 0 after "off": cancels
  } else if (command == "lose-next" && words.size() == 2 &&
             ParseDecimal(argument, 0, kMaxNineDigitNumber, &number) && number > 0) {
    server.set_lose_inserts(number);
  } else if (command == "save" && words.size() == 1) {
    if (!save()) return "error state not saved";
  } else {
    return "error unknown command \"" + trimmed + "\"";
  }
  return "ok " + trimmed;
}

}  // namespace ltsfront
