#include "link_address.h"

#include <gtest/gtest.h>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Every link reads its address by these rules; a row per rule that used to differ
// between the links (scheme case, IPv6 brackets, repeated keys, '/' in the host).
TEST(LinkAddress, OneSetOfRulesForEveryLink) {
  // In a row with ok false the fields after it are fillers: the loop moves on before comparing
  // them.
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    // Compared as an ordered list, so b=2&a=1 must come back as b, then a. Only the first '='
    // splits a pair: a=x=y gives key a with value x=y.
    Options options;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:7001", true, "tcp", "127.0.0.1", 7001, {}},
      {"TCP://h:1", true, "tcp", "h", 1, {}},
      {"Tls://h:65535", true, "tls", "h", 65535, {}},
      {"tcp://[::1]:9", true, "tcp", "::1", 9, {}},
      {"tcp://h:9?b=2&a=1&c=", true, "tcp", "h", 9, {{"b", "2"}, {"a", "1"}, {"c", ""}}},
      {"tcp://h:9?a=x=y", true, "tcp", "h", 9, {{"a", "x=y"}}},
      {"udp://h:9", false, "", "", 0, {}},
      {"tcp:/h:9", false, "", "", 0, {}},
      {"h:9", false, "", "", 0, {}},
      {"tcp://", false, "", "", 0, {}},
      {"tcp://h", false, "", "", 0, {}},
      {"tcp://:9", false, "", "", 0, {}},
      {"tcp://h:", false, "", "", 0, {}},
      {"tcp://h:0", false, "", "", 0, {}},
      {"tcp://h:65536", false, "", "", 0, {}},
      {"tcp://h:9x", false, "", "", 0, {}},
      {"tcp://h:-9", false, "", "", 0, {}},
      {"tcp://h:0000000000009", false, "", "", 0, {}},
      {"tcp://a/b:9", false, "", "", 0, {}},
      {"tcp://h:9?", false, "", "", 0, {}},
      {"tcp://h:9?a", false, "", "", 0, {}},
      {"tcp://h:9?=1", false, "", "", 0, {}},
      {"tcp://h:9?a=1&", false, "", "", 0, {}},
      {"tcp://h:9?a=1&a=1", false, "", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LinkAddress address;
    std::string error;
    const bool ok = ParseLinkAddress(c.text, {"tcp", "tls"}, &address, &error);
    // A wrong verdict ends the whole test here, so later rows do not run; the parser's error text
    // is printed to explain an unexpected refusal.
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.scheme, c.scheme);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.options, c.options);
  }
}

TEST(LinkAddress, OnlyTheCallersSchemesAreTaken) {
  LinkAddress address;
  std::string error;
  EXPECT_FALSE(ParseLinkAddress("tls://h:9", {"tcp"}, &address, &error));
  // The message lists the caller's schemes in the order given, so changing either the wording or
  // the order breaks these checks.
  EXPECT_EQ(error, "the address must begin with tcp://");
  EXPECT_FALSE(ParseLinkAddress("ftp://h:9", {"tcp", "tls"}, &address, &error));
  EXPECT_EQ(error, "the address must begin with tcp:// or tls://");
}

}  // namespace
