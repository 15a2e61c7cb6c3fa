/*
 * Maps error ids and order states to GBK text and packs an error id with its text into a response
 * record. The tables are converted on first use and live as long as the process, so callers get
 * references to shared strings that later calls reuse.
 */
#include "front_errors.h"

#include <map>

#include "text_converter.h"

namespace ltsfront {

std::string Utf8ToGbk(const std::string& utf8) {
  // A failed conversion and an empty input both come back as "".
  return ConvertText("GBK", "UTF-8", utf8).value_or(std::string());
}

const std::string& ErrorTextGbk(int error_id) {
  static const std::map<int, std::string> texts = [] {
    std::map<int, std::string> t;
    t[kErrInvalidLogin] = Utf8ToGbk("不合法的登录：用户名或密码错误");
    t[kErrLoginRefused] = Utf8ToGbk("前置不接受登录");
    t[kErrNotLoggedIn] = Utf8ToGbk("尚未登录");
    t[kErrBadField] = Utf8ToGbk("报单字段有误");
    t[kErrDuplicateOrder] = Utf8ToGbk("重复的报单");
    t[kErrBadVolume] = Utf8ToGbk("报单数量不合法");
    t[kErrUnknownInstrument] = Utf8ToGbk("找不到合约");
    t[kErrBadPrice] = Utf8ToGbk("报单价格不合法");
    t[kErrUnknownOrder] = Utf8ToGbk("撤单找不到相应报单");
    t[kErrOrderFinal] = Utf8ToGbk("报单已全部成交或已撤销，不能再撤");
    t[kErrNoPosition] = Utf8ToGbk("持仓不足");
    t[kErrNoCash] = Utf8ToGbk("资金不足");
    t[kErrQueryFailed] = Utf8ToGbk("查询失败，请稍后重试");
    return t;
  }();
  // Static because the function returns a reference: an id without an entry needs an empty string
  // that outlives the call.
  static const std::string empty;
  auto it = texts.find(error_id);
  return it == texts.end() ? empty : it->second;
}

const std::string& StatusTextGbk(StatusText text) {
  static const std::string accepted = Utf8ToGbk("未成交");
  static const std::string part = Utf8ToGbk("部分成交");
  static const std::string all = Utf8ToGbk("全部成交");
  static const std::string canceled = Utf8ToGbk("已撤单");
  switch (text) {
    case StatusText::kAccepted:
      return accepted;
    case StatusText::kPartTraded:
      return part;
    case StatusText::kAllTraded:
      return all;
    case StatusText::kCanceled:
      return canceled;
  }
  // Reached only by a value outside the four enumerators.
  return accepted;
}

CSecurityFtdcRspInfoField MakeRspInfo(int error_id) {
  CSecurityFtdcRspInfoField info;
  // Clears the whole record first, so no leftover stack bytes remain in it.
  std::memset(&info, 0, sizeof info);
  info.error_id = error_id;
  CopyText(info.error_msg, ErrorTextGbk(error_id));
  return info;
}

}  // namespace ltsfront
