/*
 * Checks which URLs the guard refuses and which it lets through. The refusals run end to end
 * through WebTools::httpGet while a live loopback peer counts requests, so they prove both the
 * error text and that nothing was sent. The accepted addresses and the exempt origin are checked
 * on UrlGuard::check directly, which needs no connection. The base fixture's resolver answers for
 * the test names, and its lookup counter shows whether a host was resolved or read as a literal.
 */
#include "tools_web_support.h"

#include "agents/tools/web_tools.h"
#include "common/http_peer.h"

namespace corvelle::test {
namespace {

using app::ToolArgs;
using app::UrlGuard;
using app::WebTools;

// Adds nothing to the base fixture but gives these tests their own suite name; gtest requires that
// tests sharing a suite name also share one fixture class.
class UrlGuardTest : public WebToolTest {};

// Every way of naming the machine or its network is refused before a byte is sent: the peer
// listens on 127.0.0.1 at the port these addresses name, and must never be reached.
TEST_F(UrlGuardTest, RefusesEveryLocalFormWithoutSendingAByte) {
  // This peer is never made the exempt origin, so its address is judged like that of any other
  // host.
  HttpPeer peer;
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> hits{0};
  // The pattern matches every path, so a GET that slipped through would be counted whatever its
  // path.
  peer.server.Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("secret", "text/plain");
  });
  peer.start();
  const QString p = QString::number(peer.port);
  struct Case {
    QString url;
    QString reason;  // the whole reason where it is fixed, else empty
  };
  // The numeric rows are spellings of one address. In 127.1 the last part fills the remaining
  // three bytes, and 2130706433 is 127 * 2^24 + 1, which 0x7f000001 and octal 017700000001 also
  // equal. The IPv6 rows embed IPv4 in hex: a00:1 is 10.0.0.1. In multi.test the first answer is
  // public and the second private, so one private answer is enough to refuse the name.
  const std::vector<Case> cases = {
      {"http://127.1:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://0x7f.1:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://2130706433:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://0x7f000001:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://017700000001:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://127.0.0.1.:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://0:" + p + "/", "private or reserved address 0.0.0.0"},
      {QString::fromUtf8("http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11:") + p + "/", {}},  // full-width digits
      {QString::fromUtf8("http://127\uFF0E0\uFF0E0\uFF0E1:") + p + "/", {}},                 // full-width dots
      {QString::fromUtf8("http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:") + p + "/", {}},
      {"http://%31%32%37.0.0.1:" + p + "/", {}},  // percent-encoded
      {"http://localhost.:" + p + "/", "host \"localhost\" names a local or private service"},
      {"http://LOCALHOST:" + p + "/", "host \"localhost\" names a local or private service"},
      {"http://printer.local/", "host \"printer.local\" names a local or private service"},
      {"http://db.internal:5432/", "host \"db.internal\" names a local or private service"},
      {"http://app.localhost:" + p + "/", "host \"app.localhost\" names a local or private service"},
      {"http://example.org@127.0.0.1:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://user:pw@127.1:" + p + "/", "private or reserved address 127.0.0.1"},
      {"http://127.0.0.1:" + p + "#@example.org/", "private or reserved address 127.0.0.1"},
      {"http://[::1]:" + p + "/", "private or reserved address ::1"},
      {"http://[::]:" + p + "/", "private or reserved address ::"},
      {"http://[::ffff:127.0.0.1]:" + p + "/", {}},
      {"http://[::ffff:7f00:1]:" + p + "/", {}},
      {"http://[::ffff:192.168.1.5]/", {}},
      {"http://[::127.0.0.1]:" + p + "/", {}},  // IPv4-compatible
      {"http://[fd12:3456::1]/", {}},           // unique local
      {"http://[fe80::1%25eth0]/", {}},         // link-local with a zone
      {"http://[ff02::1]/", {}},
      {"http://[64:ff9b::7f00:1]:" + p + "/", {}},  // NAT64 of 127.0.0.1
      {"http://[64:ff9b::a00:1]/", {}},             // NAT64 of 10.0.0.1
      {"http://[2002:7f00:1::1]:" + p + "/", {}},   // 6to4 of 127.0.0.1
      {"http://10.1.2.3/", "private or reserved address 10.1.2.3"},
      {"http://172.16.0.1/", "private or reserved address 172.16.0.1"},
      {"http://192.168.0.1/", "private or reserved address 192.168.0.1"},
      {"http://169.254.169.254/latest/meta-data/", "private or reserved address 169.254.169.254"},
      {"http://100.64.0.1/", "private or reserved address 100.64.0.1"},
      {"http://224.0.0.1/", "private or reserved address 224.0.0.1"},
      {"http://255.255.255.255/", "private or reserved address 255.255.255.255"},
      {"http://multi.test/", "host \"multi.test\" resolves to private address 10.0.0.7"},
      {"http://v6.test/", "host \"v6.test\" resolves to private address ::1"},
      {"http://meta.test/", "host \"meta.test\" resolves to private address 169.254.169.254"},
      {"http://loop.test:" + p + "/", "host \"loop.test\" resolves to private address 127.0.0.2"},
      {"http://none.test/", "host \"none.test\" resolved to no addresses"},
      {"http://nowhere.test/", "host \"nowhere.test\" could not be resolved"},
      {"ftp://example.org/x", "only http and https are allowed (got \"ftp\")"},
      {"file:///etc/passwd", "only http and https are allowed (got \"file\")"},
      {"gopher://127.0.0.1:" + p + "/", "only http and https are allowed (got \"gopher\")"},
      {"http:///x", "no host"},
      {"", "not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    // Calling the tool rather than the guard means a URL wrongly accepted would go on to a real
    // request and show up in hits.
    const QString outcome = outcomeOf(WebTools::httpGet(ToolArgs{{"url", c.url.toStdString()}}));
    // An assertion, so the first URL that is not blocked ends the whole table.
    ASSERT_TRUE(outcome.startsWith(QStringLiteral("ERR Blocked URL \""))) << outcome.toStdString();
    // The message quotes the URL exactly as it was given, not a normalized form. The two-argument
    // arg() fills both markers in one pass, so a percent sequence inside a URL is not taken for
    // another marker, as it could be with chained calls.
    if (!c.reason.isEmpty()) EXPECT_EQ(outcome, QStringLiteral("ERR Blocked URL \"%1\": %2").arg(c.url, c.reason));
  }
  EXPECT_EQ(hits, 0);
}

TEST_F(UrlGuardTest, PublicLiteralsPassWithoutALookup) {
  for (const auto& [url, address] :
       std::vector<std::pair<QString, QString>>{{"http://1.2.3/", "1.2.0.3"},
                                                {"https://100.128.0.1/", "100.128.0.1"},
                                                {"http://172.32.0.1:8080/x", "172.32.0.1"},
                                                {"http://[2606:4700::1]/", "2606:4700::1"},
                                                {"http://[::ffff:93.184.216.34]/", "::ffff:93.184.216.34"}}) {
    SCOPED_TRACE(url.toStdString());
    const auto checked = resultOf(UrlGuard::check(url));
    EXPECT_EQ(checked.address, QHostAddress(address));
  }
  EXPECT_EQ(lookups, 0);
  // The fake resolver compares names by exact case and throws for unknown ones, so this passes
  // only if the host is lowercased before the lookup.
  const auto named = resultOf(UrlGuard::check(QStringLiteral("https://Public.Test/a")));
  EXPECT_EQ(named.address, QHostAddress("93.184.216.34"));
  EXPECT_EQ(lookups, 1);
}

// The exempt origin is a name at one port: the same peer under a literal address or another
// port stays refused.
TEST_F(UrlGuardTest, ExemptOriginIsOneNameAndPortOnly) {
  // No peer is started, since only the verdict matters; the port is just a number to match.
  UrlGuard::setExemptOriginForTesting(QStringLiteral("peer.test"), 4567);
  EXPECT_NO_THROW(resultOf(UrlGuard::check(QStringLiteral("http://peer.test:4567/"))));
  // The name still resolves to loopback, so without the matching port it is refused like any local
  // host.
  EXPECT_THROW(resultOf(UrlGuard::check(QStringLiteral("http://peer.test:4568/"))), app::UrlGuardException);
  // The exemption follows the name, not the address behind it.
  EXPECT_THROW(resultOf(UrlGuard::check(QStringLiteral("http://127.0.0.1:4567/"))), app::UrlGuardException);
}

}  // namespace
}  // namespace corvelle::test
