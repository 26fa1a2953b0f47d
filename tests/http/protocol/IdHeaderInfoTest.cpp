#include "http/protocol/IdHeaderInfo.h"

#include <gtest/gtest.h>

#include "http/protocol/IdHttpDate.h"
#include "tests/http/protocol/TimeZone.h"

namespace {
using Lines = std::vector<std::string>;

template <class Record>
void ParseLines(Record& record, const Lines& lines) {
  record.RawHeaders.Clear();
  for (const std::string& line : lines) record.RawHeaders.Add(line);
  record.ParseHeaders();
}
}  // namespace

TEST(IdHeaderInfo, ResetKeepsWhatItDoesNotOwn) {
  TIdRequestHeaderInfo request;
  request.Host = "host";
  request.Pragma = "no-cache";
  request.CustomHeaders.Add("X-A: 1");
  request.Accept = "x";
  request.SetContentLength(5);
  request.ResetFields();
  EXPECT_EQ(request.Host, "host");
  EXPECT_EQ(request.Pragma, "no-cache");
  EXPECT_EQ(request.CustomHeaders.Count(), 1);
  EXPECT_EQ(request.Accept, "text/html, */*");
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_TRUE(request.ContentLengthKnown);
  EXPECT_EQ(TIdResponseHeaderInfo().ContentType, "text/html");
}

TEST(IdHeaderInfo, TheProgramsRequestHeadIsExact) {
  TIdRequestHeaderInfo request;
  request.Connection = "keep-alive";
  request.ContentType = "application/x-www-form-urlencoded";
  request.SetContentLength(0);
  request.Host = "host";
  request.AcceptEncoding = "identity";
  request.BuildHeaders();
  EXPECT_EQ(request.RawHeaders.Items(),
            (Lines{"Connection: keep-alive", "Content-Type: application/x-www-form-urlencoded", "Content-Length: 0",
                   "Host: host", "Accept: text/html, */*", "Accept-Encoding: identity",
                   "User-Agent: Mozilla/3.0 (compatible; Pinmark)"}));

  request.SetContentLength(-1);
  request.BuildHeaders();
  EXPECT_EQ(request.RawHeaders.IndexOfHeader("Content-Length"), -1);
}

TEST(IdHeaderInfo, RequestBuildsOptionalLinesAndLetsFieldsReplaceCustomOnes) {
  TIdRequestHeaderInfo request;
  request.CustomHeaders.Add("User-Agent: custom");
  request.CustomHeaders.Add("X-Trace: 1");
  request.Range = "0-99";
  request.Date = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
  request.LastModified = request.Date;
  request.BasicAuthentication = true;
  request.Username = "user";
  request.Password = "pass";
  request.BuildHeaders();
  EXPECT_EQ(request.RawHeaders.Items(),
            (Lines{"Date: Sun, 06 Nov 1994 08:49:37 GMT", "User-Agent: Mozilla/3.0 (compatible; Pinmark)",
                   "X-Trace: 1", "Accept: text/html, */*", "Range: bytes=0-99",
                   "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "Authorization: Basic dXNlcjpwYXNz"}));
  ASSERT_NE(request.Authentication, nullptr);
  EXPECT_STREQ(request.Authentication->ClassName(), "TIdBasicAuthentication");
}

TEST(IdHeaderInfo, ResponseParsesItsFields) {
  ScopedTimeZone utc("UTC0");
  TIdResponseHeaderInfo response;
  ParseLines(response, {"Content-Type: text/plain; charset=utf-8", "content-length: 12", "Location: /next",
                        "Server: test", "Proxy-Connection: close", "WWW-Authenticate: Basic realm=\"a\"",
                        "WWW-Authenticate: Digest realm=\"b\"", "Proxy-Authenticate: Basic", "Accept-Ranges: bytes",
                        "Date: Sun, 06 Nov 1994 08:49:37 GMT", "Last-Modified: Sun, 06 Nov 1994 08:00:00 GMT",
                        "Connection: keep-alive", "Pragma: no-cache"});
  EXPECT_EQ(response.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(response.ContentLength(), 12);
  EXPECT_TRUE(response.ContentLengthKnown);
  EXPECT_EQ(response.Location, "/next");
  EXPECT_EQ(response.Server, "test");
  EXPECT_EQ(response.ProxyConnection, "close");
  EXPECT_EQ(response.Connection, "keep-alive");
  EXPECT_EQ(response.Pragma, "no-cache");
  EXPECT_EQ(response.AcceptRanges, "bytes");
  EXPECT_EQ(response.WWWAuthenticate.Items(), (Lines{"Basic realm=\"a\"", "Digest realm=\"b\""}));
  EXPECT_EQ(response.ProxyAuthenticate.Items(), (Lines{"Basic"}));
  EXPECT_EQ(DateTimeToUnix(response.Date), 784111777);
  EXPECT_EQ(DateTimeToUnix(response.LastModified), 784108800);
  EXPECT_EQ(response.Expires, 0);

  // A second head replaces the lists instead of adding to them.
  ParseLines(response, {"WWW-Authenticate: Basic"});
  EXPECT_EQ(response.WWWAuthenticate.Items(), (Lines{"Basic"}));
  EXPECT_EQ(response.ContentType, "");
  EXPECT_EQ(response.ContentLength(), -1);
  EXPECT_FALSE(response.ContentLengthKnown);
}

TEST(IdHeaderInfo, ContentLengthAndRangeReadOnlyDecimalNumbers) {
  struct LengthCase {
    std::string value;
    int64_t length;
  } lengths[] = {{"0", 0}, {" 7 ", 7}, {"2147483647", 2147483647}, {"3000000000", 3000000000},
                 {"9223372036854775807", INT64_MAX}, {"9223372036854775808", -1}, {"abc", -1},
                 {"$10", -1}, {"0x10", -1}, {"-5", -1}, {"", -1}};
  for (const LengthCase& c : lengths) {
    TIdResponseHeaderInfo response;
    ParseLines(response, {"Content-Length: " + c.value});
    EXPECT_EQ(response.ContentLength(), c.length) << c.value;
    EXPECT_EQ(response.ContentLengthKnown, c.length >= 0) << c.value;
  }

  struct RangeCase {
    std::string value;
    int64_t start, end, total;
  } ranges[] = {{"bytes 0-499/1234", 0, 499, 1234},
                {"bytes 500-999/*", 500, 999, 0},
                {"bytes */1234", 0, 0, 1234},
                {"bytes 1-2/3 trailing", 1, 2, 3},
                {"garbage", 0, 0, 0}};
  for (const RangeCase& c : ranges) {
    TIdResponseHeaderInfo response;
    response.ContentRangeEnd = 77;
    ParseLines(response, {"Content-Range: " + c.value});
    EXPECT_EQ(response.ContentRangeStart, c.start) << c.value;
    EXPECT_EQ(response.ContentRangeEnd, c.end) << c.value;
    EXPECT_EQ(response.ContentRangeInstanceLength, c.total) << c.value;
  }
}

TEST(IdHeaderInfo, ExpiresTakesSecondsOrADate) {
  ScopedTimeZone utc("UTC0");
  TIdResponseHeaderInfo response;
  TDateTime before = Now();
  ParseLines(response, {"Expires: 0"});
  EXPECT_GE(response.Expires, before);
  EXPECT_LE(response.Expires, Now());
  ParseLines(response, {"Expires: 3600"});
  EXPECT_NEAR(response.Expires - Now(), 1.0 / 24, 1.0 / 24 / 60);
  ParseLines(response, {"Expires: -1"});
  EXPECT_EQ(response.Expires, 0);
  ParseLines(response, {"Expires: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(DateTimeToUnix(response.Expires), 784111777);
}

TEST(IdHeaderInfo, ResponseBuildsContentRange) {
  struct Case {
    int64_t start, end, total;
    std::string line;
  } cases[] = {{0, 499, 1234, "Content-Range: bytes 0-499/1234"},
               {0, 0, 1234, "Content-Range: bytes */1234"},
               {5, 10, 0, "Content-Range: bytes 5-10/*"},
               {3, 0, 0, ""}};
  for (const Case& c : cases) {
    TIdResponseHeaderInfo response;
    response.ContentType.clear();
    response.AcceptRanges = "bytes";
    response.ContentRangeStart = c.start;
    response.ContentRangeEnd = c.end;
    response.ContentRangeInstanceLength = c.total;
    response.BuildHeaders();
    Lines expected = c.line.empty() ? Lines{"Accept-Ranges: bytes"} : Lines{c.line, "Accept-Ranges: bytes"};
    EXPECT_EQ(response.RawHeaders.Items(), expected);
  }
}

TEST(IdHeaderInfo, RequestParsesRange) {
  TIdRequestHeaderInfo request;
  ParseLines(request, {"Range: bytes=0-99", "Host: h", "User-Agent: ua"});
  EXPECT_EQ(request.Range, "0-99");
  EXPECT_EQ(request.Host, "h");
  EXPECT_EQ(request.UserAgent, "ua");
  EXPECT_EQ(request.Accept, "");
}

TEST(IdHeaderInfo, ProxyCredentialsBelongToTheirProxy) {
  TIdProxyConnectionInfo proxy;
  proxy.SetProxyServer("proxy");
  proxy.SetProxyPort(3128);
  proxy.BasicAuthentication = true;
  proxy.ProxyUsername = "Aladdin";
  proxy.ProxyPassword = "open sesame";
  TIdHeaderList headers;
  proxy.BuildProxyHeaders(headers);
  EXPECT_EQ(headers.Items(), (Lines{"Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}));

  ASSERT_NE(proxy.Authentication, nullptr);
  proxy.SetProxyServer("PROXY");
  EXPECT_NE(proxy.Authentication, nullptr);
  proxy.SetProxyPort(3129);
  EXPECT_EQ(proxy.Authentication, nullptr);
  proxy.BuildProxyHeaders(headers);
  proxy.SetProxyServer("other");
  EXPECT_EQ(proxy.Authentication, nullptr);
}
