#include "http/protocol/IdURI.h"

#include <gtest/gtest.h>

namespace {
struct Parts {
  std::string Protocol, Username, Password, Host, Port, Directory, DocumentName, Query, Fragment;
  TIdIPVersion IPVersion = Id_IPv4;
  bool operator==(const Parts&) const = default;
};

Parts PartsOf(const TIdURI& u) {
  return {u.Protocol, u.Username,     u.Password, u.Host,     u.Port,
          u.Directory, u.DocumentName, u.Query,    u.Fragment, u.IPVersion};
}

std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << "{" << p.Protocol << "|" << p.Username << "|" << p.Password << "|" << p.Host << "|" << p.Port << "|"
            << p.Directory << "|" << p.DocumentName << "|" << p.Query << "|" << p.Fragment << "|" << p.IPVersion << "}";
}
}  // namespace

TEST(IdURI, ParseTextSplitsEveryPart) {
  struct Case {
    std::string text;
    Parts parts;
  } cases[] = {
      // protocol, user, password, host, port, directory, document, query, fragment
      {"http://host/path/x.php?a=1", {"http", "", "", "host", "", "/path/", "x.php", "?a=1", ""}},
      {"http://host:8080/a/b/x.php?k=v#top", {"http", "", "", "host", "8080", "/a/b/", "x.php", "?k=v", "top"}},
      {"http://host", {"http", "", "", "host", "", "/", "", "", ""}},
      {"http://host?x=1", {"http", "", "", "host?x=1", "", "/", "", "", ""}},
      {"http://user:secret@host:81/", {"http", "user", "secret", "host", "81", "/", "", "", ""}},
      {"http://user@host/", {"http", "user", "", "host", "", "/", "", "", ""}},
      {"http://:secret@host/", {"http", "", "", "host", "", "/", "", "", ""}},
      {"http://[::1]:8080/x", {"http", "", "", "::1", "8080", "/", "x", "", "", Id_IPv6}},
      {"http://[fe80::1]/", {"http", "", "", "fe80::1", "", "/", "", "", "", Id_IPv6}},
      {"http://host/a=b/c", {"http", "", "", "host", "", "/", "a", "=b/c", ""}},
      {"http://host/d/p.html#top", {"http", "", "", "host", "", "/d/", "p.html", "", "top"}},
      {"http://host/x?q=a b#frag", {"http", "", "", "host", "", "/", "x", "?q=a b", "frag"}},
      {"d/p.html#top", {"", "", "", "", "", "d/", "p.html#top", "", ""}},
      {"/path/x.php?a=1#f", {"", "", "", "", "", "/path/", "x.php", "?a=1", "f"}},
      {"http:\\\\host\\a\\b", {"http", "", "", "host", "", "/a/", "b", "", ""}},
      // Unbalanced brackets are no IPv6 literal; the parts are odd but nothing fails.
      {"http://[::1/x", {"http", "", "", "[", ":1", "/", "x", "", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    TIdURI uri(c.text);
    EXPECT_EQ(PartsOf(uri), c.parts) << c.text;
  }
}

TEST(IdURI, ParseTextKeepsTheNormalisedTextAndClearsEarlierParts) {
  TIdURI uri("https://u:p@old:1/a/b?q#f");
  uri.ParseText("http:\\\\host\\x");
  EXPECT_EQ(uri.FullText, "http://host/x");
  EXPECT_EQ(PartsOf(uri), (Parts{"http", "", "", "host", "", "/", "x", "", ""}));
}

TEST(IdURI, ComposeTextWritesWhatTheOptionsAsk) {
  TIdURI uri("http://user:secret@host:80/a/x.php?k=v#top");
  EXPECT_EQ(uri.ComposeText(), "http://host/a/x.php?k=v");
  EXPECT_EQ(uri.ComposeText(ofAuthInfo), "http://user:secret@host/a/x.php?k=v");
  EXPECT_EQ(uri.ComposeText(ofBookmark), "http://host/a/x.php?k=v#top");
  uri.Password.clear();
  uri.Port = "443";
  EXPECT_EQ(uri.ComposeText(ofAuthInfo | ofBookmark), "http://user@host:443/a/x.php?k=v#top");

  TIdURI v6("http://[::1]:8080/x");
  EXPECT_EQ(v6.ComposeText(), "http://[::1]:8080/x");
  EXPECT_EQ(v6.ProxyTarget(), "http://[::1]:8080/x");
  EXPECT_EQ(TIdURI(v6.ComposeText()).Host, "::1") << "composed text parses back";

  EXPECT_EQ(uri.ProxyTarget(), "http://host:443/a/x.php?k=v");
  EXPECT_EQ(uri.FullText, "http://user@host:443/a/x.php?k=v#top");
}

TEST(IdURI, ComposeTextRaisesForAMissingProtocolOrHost) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {{"/a/b", "Protocol field is empty"}, {"http:///a", "Host field is empty"}};
  for (const Case& c : cases) {
    TIdURI uri(c.text);
    try {
      uri.ComposeText();
      ADD_FAILURE() << c.text;
    } catch (const EIdURIException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_TRUE(e.InheritsFrom("EIdException"));
    }
  }
}

TEST(IdURI, OrdinaryUrlsRoundTrip) {
  for (const char* text : {"http://host/path/x.php?a=1", "https://user:pw@host:8443/a/b/?q=1&r=2#frag",
                           "http://host/", "ftp://files.example:21/pub/readme.txt",
                           "http://198.51.100.7:8080/includes/r_update.php?userid=a&enc=b&node=c"}) {
    EXPECT_EQ(TIdURI(text).ComposeText(ofAuthInfo | ofBookmark), text);
  }
}

TEST(IdURI, MergePathFollowsEveryRule) {
  struct Case {
    std::string base, relative, merged;
  } cases[] = {
      {"/a/b/", "../c", "/a/c"},       {"/a/b/", "c/", "/a/b/c/"},   {"/a/", "./d", "/a/./d"},
      {"/x/", "/y/", "/y/"},           {"/a//", "b//c", "/a/b/c"},   {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "../../c/", "/c/"},    {"/a/b", "", "/a/b/"},        {"/", "", "/"},
      {"", "x", "x"},                  {"/", "../x", "/x"},          {"/a/", "b/..", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MergePath(c.base, c.relative), c.merged) << c.base << " + " << c.relative;
}

TEST(IdURI, EncodeParamValueEscapesUnsafeBytes) {
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"a b&c=d*", "a%20b&c=d%2A"},
      {"#%<>[]", "%23%25%3C%3E%5B%5D"},
      {"\x7f\x80\x81\xff", "\x7f\x80%81%FF"},
      {std::string("\x1f\0!", 3), "%1F%00!"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TIdURI::EncodeParamValue(c.text), c.encoded) << c.text;
}
