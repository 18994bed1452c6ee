/*
 * Checks the URL rules against tables of input and expected answer: url_host, which yields the
 * host of an https URL or nothing, and api_url_allowed and site_url_allowed, which decide whether
 * a URL belongs to the product. The tables spell out the product domain and the identity hosts, so
 * the first test pins the build values they rely on. Schemes and hosts are compared byte for byte,
 * with no folding of upper case. The loops stream the URL into the failure message, which is how a
 * failing row is found.
 */
#include "rpc/url_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/build_config.h"

namespace brimvale {
namespace {

// The unit tests are linked with the product's own build values.
TEST(UrlRules, BuildValuesAreTheOnesTheTablesAssume) {
  // With another product domain the accepting rows for brimvale.app would fail further down; a
  // mismatch here names the cause.
  ASSERT_EQ(product_domain(), "brimvale.app");
  // ASSERT rather than EXPECT, because the two lines below index the list and the test must stop
  // if it holds fewer than two hosts.
  ASSERT_EQ(identity_hosts().size(), 2u);
  EXPECT_EQ(identity_hosts()[0], "identitytoolkit.googleapis.com");
  EXPECT_EQ(identity_hosts()[1], "securetoken.googleapis.com");
}

TEST(UrlRules, UrlHost) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://api-prod.brimvale.app/v1/x", "api-prod.brimvale.app"},
      {"https://a.b?x=https://c/", "a.b"},
      {"https://a.b#frag/other", "a.b"},
      {"https://a.b", "a.b"},
      {"https://", ""},
      {"https:///path", ""},
      {"https://user@a.b/", std::nullopt},
      {"https://a.b:443/", std::nullopt},
      {"https://a.b/path@x:1", "a.b"},  // "@" and ":" after the authority do not count
      {"http://a.b/", std::nullopt},
      {"HTTPS://a.b/", std::nullopt},
      {"https:/a.b/", std::nullopt},
      {"https:/", std::nullopt},
      {"", std::nullopt},
      {" https://a.b/", std::nullopt},
      {"https://A-b_c.9/", "A-b_c.9"},
      {"https://a.b/x\\y", "a.b"},  // after the authority a backslash is only a path byte
      {"https://a.b/x y", "a.b"},
  };
  for (const auto& c : cases) {
    auto host = url_host(c.url);
    if (c.host) {
      // Ends the test here, before the next line would dereference an empty optional.
      ASSERT_TRUE(host.has_value()) << c.url;
      EXPECT_EQ(*host, *c.host) << c.url;
    } else {
      // The message is built only when the expectation fails, that is when host holds a value, so
      // *host is valid there.
      EXPECT_FALSE(host.has_value()) << c.url << " gave " << *host;
    }
  }
}

// An accepted API host is "api-", a non-empty label of lower-case letters or digits and
// ".brimvale.app", or exactly one of the identity hosts. Among the refused rows, "api-." has an
// empty label, "api-pr-od" and "api-pr.od" put another character into it, and
// "api-probrimvale.app" lacks the dot before the domain.
TEST(UrlRules, ApiUrlAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api-prod.brimvale.app/api/v1/anything?q=1", true},
      {"https://api-prod.brimvale.app", true},
      {"https://api-0a9z.brimvale.app/", true},
      {"https://api-prod.brimvale.app?x", true},
      {"https://api-prod.brimvale.app#x", true},
      {"https://identitytoolkit.googleapis.com/v1/accounts:signInWithPassword", true},
      {"https://securetoken.googleapis.com/v1/token", true},
      {"https://api-Prod.brimvale.app/", false},
      {"https://API-prod.brimvale.app/", false},
      {"https://api-prod.Brimvale.app/", false},
      {"https://api-.brimvale.app/", false},
      {"https://api-prod.brimvale.app:443/", false},
      {"https://user@api-prod.brimvale.app/", false},
      {"https://user:pw@api-prod.brimvale.app/", false},
      {"http://api-prod.brimvale.app/", false},
      {"https://api-pr-od.brimvale.app/", false},
      {"https://api-pr.od.brimvale.app/", false},
      {"https://api-prod.brimvale.app.evil.example/", false},
      {"https://evil.example?.api-prod.brimvale.app/", false},
      {"https://evil.example#@api-prod.brimvale.app/", false},
      {"https://api-probrimvale.app/", false},
      {"https://brimvale.app/", false},
      {"https://x.brimvale.app/", false},
      {"https://api-prod.brimvale.app./", false},
      {"https://Identitytoolkit.googleapis.com/", false},
      {"https://identitytoolkit.googleapis.com.evil.example/", false},
      {"https://x.identitytoolkit.googleapis.com/", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_url_allowed(c.url), c.allowed) << c.url;
  // The length 31 is passed because the string holds a NUL after "api-prod"; built from the bare
  // literal it would end there, at 16 bytes.
  EXPECT_FALSE(api_url_allowed(std::string("https://api-prod\0.brimvale.app/", 31)));
}

// Authorities that a browser's (WHATWG) parser, or curl's, reads as another
// host than the bytes before the product domain suggest, or whose bytes it
// changes first. Each is refused by both rules, whatever the label.
TEST(UrlRules, AuthoritiesAParserReadsDifferentlyAreRefused) {
  const char* authorities[] = {
      "evil.example\\.brimvale.app",        // a backslash ends the authority like "/"
      "evil.example\\@api-prod.brimvale.app",
      "api-prod.brimvale.app\\@evil.example",
      "evil.example\t.brimvale.app",         // tab, LF and CR are dropped
      "evil.example\n.brimvale.app",
      "evil.example\r.brimvale.app",
      "api-prod\t.brimvale.app",
      "evil.example .brimvale.app",          // a space
      "evil.example%2f.brimvale.app",        // percent-decoded to "/"
      "evil.example%5c.brimvale.app",
      "api-prod%2ebrimvale.app",
      "evil.example\xEF\xBC\x8E.brimvale.app",  // U+FF0E, mapped to "."
      "evil.example\xEF\xBC\x8Fx.brimvale.app",  // U+FF0F, mapped to "/"
      "[::1].brimvale.app",
      "evil.example;.brimvale.app",
      "evil.example|.brimvale.app",
      "evil.example^.brimvale.app",
      "evil.example<.brimvale.app",
      "evil.example\".brimvale.app",
      "evil.example'.brimvale.app",
      "evil.example\x7F.brimvale.app",
      "evil.example\x01.brimvale.app",
  };
  for (const char* authority : authorities) {
    const std::string url = std::string("https://") + authority + "/path";
    // No host may come back at all, not even a shortened one. A bare suffix test would not do:
    // "evil.example\.brimvale.app" does end in ".brimvale.app".
    EXPECT_FALSE(url_host(url).has_value()) << url;
    EXPECT_FALSE(site_url_allowed(url)) << url;
    EXPECT_FALSE(api_url_allowed(url)) << url;
  }
  // A control character anywhere is dropped or refused by the parsers.
  for (const char* url : {"https://brimvale.app/\tx", "https://api-prod.brimvale.app/a\nb", "https://brimvale.app?q=\r",
                          "https://brimvale.app#\x7F"}) {
    // The site rule accepts all four hosts in SiteUrlAllowed, so here the refusal comes from the
    // control character behind the host.
    EXPECT_FALSE(site_url_allowed(url)) << url;
    EXPECT_FALSE(api_url_allowed(url)) << url;
  }
}

// The site rule takes the bare domain or whatever stands before ".brimvale.app", even nothing. The
// dot is required, which is why "notbrimvale.app" is refused.
TEST(UrlRules, SiteUrlAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://brimvale.app", true},
      {"https://brimvale.app/pricing?x=1", true},
      {"https://www.brimvale.app/", true},
      {"https://a.b-c_d.brimvale.app/", true},
      {"https://.brimvale.app/", true},
      {"https://api-prod.brimvale.app/", true},
      {"https://notbrimvale.app/", false},
      {"https://brimvale.app.evil.example/", false},
      {"https://Brimvale.app/", false},
      {"https://brimvale.app:8443/", false},
      {"https://me@brimvale.app/", false},
      {"http://brimvale.app/", false},
      {"https://evil.example/?https://brimvale.app", false},
      {"https://", false},
      {"mailto:x@brimvale.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(site_url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace brimvale
