/*
 * Table tests for the two helpers used by discovery. splitHostList turns a host-list body into
 * entries, and isPlainHost accepts only a bare name or four-part IPv4 address with an optional
 * port from 1 to 65535.
 */
#include <gtest/gtest.h>

#include "findserver.h"

TEST(SplitHostList, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V expected;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"a, b", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"a,b\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"  \t a ,\tb  ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b", ""}},
      {"a,b, ", {"a", "b"}},
      {"a,b,\n", {"a", "b"}},
      {",", {"", ""}},
      {",a", {"", "a"}},
      {"", {}},
      {" \r\n\t", {}},
      {"a , , b", {"a", "", "b"}},
      {"1.2.3.4:8080,host.example", {"1.2.3.4:8080", "host.example"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"a,b\" c", {"a,b", "c"}},
      {"\"\",x", {"", "x"}},
      {"\"unclosed, x", {"unclosed, x"}},
      {"x\"y\",z", {"x\"y\"", "z"}},
      {"\"a\"b", {"a", "b"}},
      {"a;b", {"a;b"}},
      {std::string("a\0b", 3), {"a"}},  // NUL ends the text
      {std::string("\0a", 2), {}},
      {"a\x7f,b", {"a\x7f", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(korvalis::splitHostList(c.text), c.expected) << "text: [" << c.text << "]";
}

TEST(IsPlainHost, Table) {
  const char* good[] = {"a", "example.com", "game-1.example.com", "127.0.0.2", "127.0.0.2:18072", "host:1",
                        "host:65535", "0.0.0.0", "255.255.255.255:80", "xn--e1afmkfd.ru", "A1.B2"};
  // Rejected are empty or edge-dashed labels, empty labels, underscores, any space, quote, slash,
  // backslash, query or percent sign, and a zero, signed or out-of-range port. Also rejected are
  // IPv6 brackets, octets over 255, IPv4 without exactly four parts, and non-ASCII bytes.
  const char* bad[] = {"", "-x", "-x.com", "host:", "host:0", "host:65536", "host:-1", "host:+80", "host:8a",
                       "a b", "a\"b", "a/b", "/x", "user@host", "a\tb", "a\x01", "a\x7f", "h:1:2", "[::1]",
                       "256.1.1.1", "1.2.3", "1.2.3.4.5", "a..b", ".a", "a.", "a-.b", "a_b", "a\\b",
                       "a?b", "a#b", "a%20b", "host:123456", "\xD0\xBF.ru"};
  for (const char* h : good) EXPECT_TRUE(korvalis::isPlainHost(h)) << h;
  for (const char* h : bad) EXPECT_FALSE(korvalis::isPlainHost(h)) << h;
}

