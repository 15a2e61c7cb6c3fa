#include "trade_identity.h"

#include <string_view>

#include "field_text.h"

namespace {

// The text without the blanks around it (space, tab, line breaks, as in the C locale).
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::string_view();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string MakeExecId(const CSecurityFtdcTradeField& trade) {
  // Built in one string of the final size: the trade return makes one per fill.
  const std::string_view exchange_id = Trimmed(FieldText(trade.exchange_id));
  const std::string_view trade_id = Trimmed(FieldText(trade.trade_id));
  std::string exec_id;
  exec_id.reserve(exchange_id.size() + 1 + trade_id.size());
  exec_id.append(exchange_id);
  exec_id += ':';
  exec_id.append(trade_id);
  return exec_id;
}
