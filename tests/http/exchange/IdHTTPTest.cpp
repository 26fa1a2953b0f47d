#include "http/exchange/IdHTTP.h"

#include <gtest/gtest.h>

#include "http/protocol/IdCookieManager.h"
#include "tests/support/HttpTestPeer.h"

namespace {
using Reply = HttpTestPeer::Reply;

// Read time-out of the tests whose peer keeps the connection open: a client
// that waited for a close fails after this instead of hanging.
constexpr int32_t kNoCloseWait = 2000;

Reply Answer(const std::string& bytes, bool close = true) { return Reply{bytes, close}; }
// The same answer to every request.
HttpTestPeer::Handler Always(const std::string& bytes, bool close = true) {
  return [=](const std::string&, int) { return Answer(bytes, close); };
}

std::string Post(TIdHTTP& http, const std::string& url) { return http.PostFormText(url, nullptr); }

// Runs the program's request against the answer and returns the protocol
// error it raised (or fails).
EIdHTTPProtocolException ProtocolErrorFor(const std::string& answer, int* requests = nullptr) {
  HttpTestPeer peer(Always(answer));
  TIdHTTP http;
  try {
    Post(http, peer.Url("/x"));
  } catch (const EIdHTTPProtocolException& e) {
    if (requests) *requests = static_cast<int>(peer.Requests().size());
    return e;
  }
  ADD_FAILURE() << "no protocol error for " << answer;
  return EIdHTTPProtocolException(0, "", "");
}
}  // namespace

TEST(IdHTTP, TheProgramsRequestGoesOnTheWireByteForByte) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n203.0.113.7"));
  TIdHTTP http;
  EXPECT_EQ(Post(http, peer.Url("/path/x.php?a=1")), "203.0.113.7");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0],
            "POST /path/x.php?a=1 HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 0\r\n"
            "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n"
            "Accept: text/html, */*\r\n"
            "Accept-Encoding: identity\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Pinmark)\r\n"
            "\r\n");
  EXPECT_EQ(http.ProtocolVersion, pv1_1) << "the version is restored after the POST";
}

TEST(IdHTTP, HostLineLeavesOutOnlyTheExactPortText80AndBracketsIPv6) {
  struct Case {
    std::string url, host;
    int32_t port;
  } cases[] = {{"http://127.0.0.1:80/x", "127.0.0.1", 80},
               {"http://127.0.0.1/x", "127.0.0.1", 80},
               {"http://127.0.0.1:080/x", "127.0.0.1:080", 80},
               {"http://127.0.0.1:1/x", "127.0.0.1:1", 1},
               // An IPv6 literal in brackets, or its last group would read as the port.
               {"http://[::1]:1/x", "[::1]:1", 1},
               {"http://[::1]/x", "[::1]", 80}};
  for (const Case& c : cases) {
    TIdHTTP http;
    http.SetConnectTimeout(2000);
    try {
      Post(http, c.url);
    } catch (const EIdException&) {
      // Nothing listens there; the head is composed before the connect.
    }
    EXPECT_EQ(http.Request().Host, c.host) << c.url;
    EXPECT_EQ(http.Port(), c.port) << c.url;
  }
}

TEST(IdHTTP, TargetsThatCannotBeReached) {
  struct Case {
    const char* url;
    const char* className;
    const char* message;
  } cases[] = {{"https://127.0.0.1/x", "EIdIOHandlerPropInvalid", "IOHandler value is not valid"},
               {"ftp://127.0.0.1/x", "EIdUnknownProtocol", "Unknown Protocol"},
               {"http://127.0.0.1:-5/x", "EIdInvalidPortRange", "Invalid port -5 (allowed 1 to 65535)"},
               {"http://127.0.0.1:65536/x", "EIdInvalidPortRange", "Invalid port 65536 (allowed 1 to 65535)"},
               {"http://127.0.0.1:99999999999/x", "EIdInvalidPortRange",
                "Invalid port 99999999999 (allowed 1 to 65535)"},
               {"http://127.0.0.1:8o/x", "EIdInvalidPortRange", "Invalid port 8o (allowed 1 to 65535)"},
               {"127.0.0.1/x", "EIdUnknownProtocol", "Unknown Protocol"}};
  for (const Case& c : cases) {
    TIdHTTP http;
    try {
      Post(http, c.url);
      ADD_FAILURE() << c.url;
    } catch (const EIdException& e) {
      EXPECT_STREQ(e.ClassName(), c.className) << c.url;
      EXPECT_EQ(e.Message(), c.message) << c.url;
    }
  }
  TIdHTTP http;
  http.ProtocolVersion = pv1_0;
  TStringStream out;
  EXPECT_THROW(http.RunExchange("DELETE", "http://127.0.0.1/x", nullptr, &out), EIdException);
}

TEST(IdHTTP, AnswersWithoutErrors) {
  struct Case {
    const char* what;
    std::string answer;
    std::string body;
  } cases[] = {
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"interim heads are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"chunk extensions are ignored",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1a;name=x\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       "helloabcdefghijklmnopqrstuvwxyz"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of this", "all of this"},
      {"any 2xx", "HTTP/1.1 299 Odd\r\nContent-Length: 3\r\n\r\nodd", "odd"},
  };
  for (const Case& c : cases) {
    HttpTestPeer peer(Always(c.answer));
    TIdHTTP http;
    EXPECT_EQ(Post(http, peer.Url("/x")), c.body) << c.what;
    EXPECT_EQ(peer.Requests().size(), 1u) << c.what;
  }
}

TEST(IdHTTP, ContentLengthZeroDoesNotWaitForAClose) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", /*close=*/false));
  TIdHTTP http;
  http.SetReadTimeout(kNoCloseWait);
  EXPECT_EQ(Post(http, peer.Url("/x")), "");
}

TEST(IdHTTP, RefusedAnswersRaiseWithStatusLineCodeAndBody) {
  struct Case {
    std::string answer;
    int32_t code;
    std::string message, body;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "HTTP/1.1 404 Not Found", "gone"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\noops", 500, "HTTP/1.1 500 Internal Server Error", "oops"},
      {"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 5\r\n\r\nmoved", 302, "HTTP/1.1 302 Found", "moved"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, "HTTP/1.1 304 Not Modified", ""},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 3\r\n\r\nno!", 401,
       "HTTP/1.1 401 Unauthorized", "no!"},
      {"HTTP/1.1 101 Switching\r\n\r\n", 101, "HTTP/1.1 101 Switching", ""},
  };
  for (const Case& c : cases) {
    int requests = 0;
    EIdHTTPProtocolException e = ProtocolErrorFor(c.answer, &requests);
    EXPECT_EQ(e.ReplyCode, c.code) << c.answer;
    EXPECT_EQ(e.Message(), c.message) << c.answer;
    EXPECT_EQ(e.ErrorBody, c.body) << c.answer;
    EXPECT_EQ(requests, 1) << "no second request: " << c.answer;
  }
}

TEST(IdHTTP, AcceptedCodesEndWithoutErrorAndWithoutBody) {
  HttpTestPeer peer(Always("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"));
  TIdHTTP http;
  TStringStream out;
  const int16_t accepted[] = {404};
  http.RunExchange("GET", peer.Url("/x"), nullptr, &out, accepted);
  EXPECT_EQ(out.DataString(), "");
}

TEST(IdHTTP, TheLastRedirectAllowedIsRefused) {
  HttpTestPeer peer([](const std::string&, int i) {
    return Answer("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i + 1) + "\r\nContent-Length: 4\r\n\r\npage");
  });
  TIdHTTP http;
  http.HandleRedirects = true;
  int redirects = 0;
  http.OnRedirect = [&](TIdCustomHTTP*, std::string&, int32_t& n, bool& handled, std::string&) {
    redirects = n;
    EXPECT_TRUE(handled);
  };
  try {
    Post(http, peer.Url("/start"));
    ADD_FAILURE() << "the 15th redirect was not refused";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.Message(), "HTTP/1.1 302 Found");
    EXPECT_EQ(e.ErrorBody, "page");
  }
  EXPECT_EQ(peer.Requests().size(), 15u);
  EXPECT_EQ(redirects, 14);
}

TEST(IdHTTP, RedirectMethodRules) {
  struct Case {
    int code;
    std::string secondLine;
  } cases[] = {{302, "GET /next HTTP/1.0"}, {303, "GET /next HTTP/1.0"}, {301, "POST /next HTTP/1.0"},
               {307, "POST /next HTTP/1.0"}};
  for (const Case& c : cases) {
    HttpTestPeer peer([&](const std::string&, int i) {
      if (i == 0)
        return Answer("HTTP/1.1 " + std::to_string(c.code) + " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
      return Answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    TIdHTTP http;
    http.HandleRedirects = true;
    TStringList fields;
    fields.Add("a=b c");
    EXPECT_EQ(http.PostFormText(peer.Url("/first"), &fields), "done");
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(requests[0].size() - 7), "a=b%20c");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), c.secondLine) << c.code;
    bool hasBody = requests[1].find("\r\n\r\na=b%20c") != std::string::npos;
    EXPECT_EQ(hasBody, c.code == 301 || c.code == 307) << c.code;
  }
}

TEST(IdHTTP, ChallengeWithCredentialsInTheUrl) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"svc\"\r\nContent-Length: 6\r\n\r\nlogin!";
  {
    HttpTestPeer peer(Always(challenge));
    TIdHTTP http;
    std::string url = "http://ann:secret@127.0.0.1:" + std::to_string(peer.Port()) + "/x";
    // Without in-process authentication the challenge is not answered, so it is a refusal.
    EXPECT_THROW(Post(http, url), EIdHTTPProtocolException);
    EXPECT_EQ(peer.Requests().size(), 1u);
  }
  {
    HttpTestPeer peer([&](const std::string&, int i) {
      return i == 0 ? Answer(challenge, false) : Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TIdHTTP http;
    http.SetReadTimeout(kNoCloseWait);
    http.HTTPOptions |= hoInProcessAuth;
    std::string url = "http://ann:secret@127.0.0.1:" + std::to_string(peer.Port()) + "/x";
    EXPECT_EQ(Post(http, url), "ok");
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Authorization:"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nAuthorization: Basic YW5uOnNlY3JldA==\r\n"), std::string::npos);
  }
}

TEST(IdHTTP, KeepAliveFollowsTheClientsOwnVersion) {
  struct Case {
    bool post;
    std::string answer;
    bool keep;
  } cases[] = {
      {true, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {true, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive \r\nContent-Length: 1\r\n\r\nx", true},
      {true, "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 1\r\n\r\nx", true},
      {false, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true},
      {false, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false},
  };
  for (const Case& c : cases) {
    HttpTestPeer peer(Always(c.answer, /*close=*/false));
    TIdHTTP http;
    http.SetReadTimeout(kNoCloseWait);
    TStringStream out;
    if (c.post)
      http.PostStream(peer.Url("/x"), nullptr, &out);
    else
      http.Get(peer.Url("/x"), out);
    EXPECT_EQ(out.DataString(), "x");
    EXPECT_EQ(http.Response().KeepConnection, c.keep) << c.answer;
    EXPECT_EQ(http.IsConnected(), c.keep) << c.answer;
  }
}

TEST(IdHTTP, KeptConnectionsAreReusedForTheSameTarget) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", /*close=*/false));
  TIdHTTP http;
  http.SetReadTimeout(kNoCloseWait);
  TStringStream a, b;
  http.Get(peer.Url("/a"), a);
  http.Get(peer.Url("/b"), b);
  EXPECT_EQ(b.DataString(), "ok");
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Requests().size(), 2u);
  // A relative target resolves against the current one.
  TStringStream c;
  http.Get("/c", c);
  EXPECT_EQ(peer.Requests().back().substr(0, 15), "GET /c HTTP/1.1");
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(IdHTTP, CookiesFromAnswersAreStored) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nContent-Length: 0\r\n\r\n"));
  TIdHTTP http;
  Post(http, peer.Url("/x"));
  ASSERT_NE(http.CookieManager(), nullptr);
  TIdURI uri(peer.Url("/x"));
  EXPECT_EQ(http.CookieManager()->CookieHeaderFor(uri, false), "a=1");
}

TEST(IdHTTP, HeadersAvailableCanStopTheExchange) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false));
  TIdHTTP http;
  http.SetReadTimeout(kNoCloseWait);
  http.OnHeadersAvailable = [](TIdCustomHTTP*, TIdHeaderList* headers, bool& go) {
    EXPECT_EQ(headers->ValueOf("content-length"), "5");
    go = false;
  };
  EXPECT_EQ(Post(http, peer.Url("/x")), "");
  EXPECT_FALSE(http.IsConnected());
}

TEST(IdHTTP, FormFieldsAreEncodedAndJoined) {
  HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TIdHTTP http;
  TStringList fields;
  fields.Add("name=a b&c");
  fields.Add("other=*");
  fields.Add("plain");
  Post(http, peer.Url("/x"));
  http.PostFormText(peer.Url("/x"), &fields);
  const std::string r = peer.Requests().back();
  EXPECT_NE(r.find("Content-Length: 28\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 28), "name=a%20b&c&other=%2A&plain");
}
