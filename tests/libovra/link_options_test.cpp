/*
 * Pins down what ParseLinkUri accepts: a tcp or tls address with host and port, then optional
 * tuning keys after the question mark. Accepted addresses are checked field by field in the
 * LinkOptions they fill, including the values used when a key is absent. Refused ones must return
 * false and leave a reason in the error string.
 */
#include "link_options.h"

#include <gtest/gtest.h>

namespace ovra {
namespace {

TEST(LinkOptions, DefaultsAndTuningKeys) {
  LinkOptions o;
  std::string why;
  ASSERT_TRUE(ParseLinkUri("tcp://127.0.0.1:7001", &o, &why)) << why;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 7001);
  EXPECT_EQ(o.heartbeat_ms, 1000);
  EXPECT_EQ(o.timeout_ms, 5000);
  EXPECT_EQ(o.backoff_min_ms, 100);
  EXPECT_EQ(o.backoff_max_ms, 5000);
  EXPECT_EQ(o.queue_limit, 1000000u);
  // 256u << 20 is 268435456 bytes, or 256 MiB.
  EXPECT_EQ(o.queue_limit_bytes, 256u << 20);

  // Every value here differs from its default, so a key that was parsed but not stored would show
  // up. 33554432 is 32 MiB, the smallest byte limit accepted.
  ASSERT_TRUE(
      ParseLinkUri("tcp://"
                   "localhost:1?heartbeat_ms=200&timeout_ms=2000&backoff_min_ms=10&backoff_max_ms="
                   "20&queue_limit=7&queue_limit_bytes=33554432",
                   &o, &why))
      << why;
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.heartbeat_ms, 200);
  EXPECT_EQ(o.timeout_ms, 2000);
  EXPECT_EQ(o.backoff_min_ms, 10);
  EXPECT_EQ(o.backoff_max_ms, 20);
  EXPECT_EQ(o.queue_limit, 7u);
  EXPECT_EQ(o.queue_limit_bytes, 33554432u);
  // 549755813888 is 2^39, the largest byte limit accepted. It does not fit in 32 bits, so a
  // narrower field or parse would fail here.
  ASSERT_TRUE(ParseLinkUri("tcp://h:1?queue_limit_bytes=549755813888", &o, &why)) << why;
  EXPECT_EQ(o.queue_limit_bytes, 549755813888u);
  EXPECT_FALSE(o.tls);
}

TEST(LinkOptions, TlsAddresses) {
  struct Case {
    const char* uri;
    std::string ca_file;
  };
  for (const Case& c : {Case{"tls://127.0.0.1:7001", ""},
                        Case{"tls://localhost:7001?ca_file=/etc/ovra/ca.pem", "/etc/ovra/ca.pem"},
                        Case{"tls://[::1]:7001?heartbeat_ms=200&ca_file=ca.pem", "ca.pem"}}) {
    // A fresh object per row keeps tls and ca_file from carrying over from the row before.
    LinkOptions o;
    std::string why;
    ASSERT_TRUE(ParseLinkUri(c.uri, &o, &why)) << c.uri << ": " << why;
    EXPECT_TRUE(o.tls) << c.uri;
    EXPECT_EQ(o.port, 7001) << c.uri;
    EXPECT_EQ(o.ca_file, c.ca_file) << c.uri;
  }
}

TEST(LinkOptions, RefusesBadAddresses) {
  // Several rows sit one step outside a bound: port 65536, and byte limits 33554431 and
  // 549755813889. Others break a rule between parts, such as ca_file on tcp, a repeated key, or a
  // minimum backoff of 500 above a maximum of 100.
  for (const char* uri : {"",
                          "127.0.0.1:7001",
                          "udp://127.0.0.1:7001",
                          "tcp://127.0.0.1",
                          "tls://127.0.0.1",
                          "tcp://127.0.0.1:7001?ca_file=ca.pem",
                          "tls://127.0.0.1:7001?ca_file=",
                          "tls://127.0.0.1:7001?ca_file=a.pem&ca_file=b.pem",
                          "tcp://:7001",
                          "tcp://127.0.0.1:0",
                          "tcp://127.0.0.1:65536",
                          "tcp://127.0.0.1:7x",
                          "tcp://127.0.0.1:7001?",
                          "tcp://127.0.0.1:7001?color=red",
                          "tcp://127.0.0.1:7001?heartbeat_ms=",
                          "tcp://127.0.0.1:7001?heartbeat_ms=-5",
                          "tcp://127.0.0.1:7001?heartbeat_ms=1",
                          "tcp://127.0.0.1:7001?timeout_ms=99999999999",
                          "tcp://127.0.0.1:7001?queue_limit=0",
                          "tcp://127.0.0.1:7001?queue_limit=1e6",
                          "tcp://127.0.0.1:7001?queue_limit_bytes=33554431",
                          "tcp://127.0.0.1:7001?queue_limit_bytes=549755813889",
                          "tcp://127.0.0.1:7001?heartbeat_ms=100&heartbeat_ms=200",
                          "tcp://127.0.0.1:7001?backoff_min_ms=500&backoff_max_ms=100"}) {
    LinkOptions o;
    // Declared inside the loop so that an earlier row's reason cannot satisfy the check below.
    std::string why;
    EXPECT_FALSE(ParseLinkUri(uri, &o, &why)) << uri;
    EXPECT_FALSE(why.empty()) << uri;
  }
}

}  // namespace
}  // namespace ovra
