// idpost as a user runs it: exit codes, the body byte for byte, -o.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/HttpTestPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestAuthority.h"
#include "tests/support/TlsTestPeer.h"

namespace {
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs idpost with its standard output in a file (or at stdoutPath).
Result RunIdpost(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
  TempDir dir;
  const std::string out = stdoutPath.empty() ? dir.File("out") : stdoutPath, err = dir.File("err");
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv{const_cast<char*>(IDPOST_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(IDPOST_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, stdoutPath.empty() ? TempDir::Read(out) : "",
                TempDir::Read(err)};
}
}  // namespace

TEST(Idpost, SendsTheProgramsRequestAndWritesTheBodyByteForByte) {
  const std::string body("1.2.3.4\0\xff\r\n", 11);
  HttpTestPeer peer([&](const std::string&, int) {
    return HttpTestPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + body};
  });
  Result r = RunIdpost({peer.Url("/u.php?a=1")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, body);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].substr(0, 30), "POST /u.php?a=1 HTTP/1.0\r\nConn");
}

TEST(Idpost, WritesToAFileAndSendsFieldsAndGets) {
  HttpTestPeer peer([](const std::string& request, int) {
    std::string echo = request.substr(0, request.find(' '));
    return HttpTestPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo};
  });
  TempDir dir;
  Result r = RunIdpost({"-o", dir.File("body"), "--field", "k=v w", peer.Url("/x")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(TempDir::Read(dir.File("body")), "POST");
  EXPECT_NE(peer.Requests()[0].find("\r\n\r\nk=v%20w"), std::string::npos);
  Result get = RunIdpost({"--get", peer.Url("/x")});
  EXPECT_EQ(get.out, "GET");
}

TEST(Idpost, ErrorsExitWithOneAndUsageWithTwo) {
  HttpTestPeer peer([](const std::string&, int) {
    return HttpTestPeer::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"};
  });
  Result refused = RunIdpost({peer.Url("/x")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "EIdHTTPProtocolException: HTTP/1.1 404 Not Found\nreply code: 404\ngone\n");
  Result unknown = RunIdpost({"ftp://127.0.0.1/x"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "EIdUnknownProtocol: Unknown Protocol\n");
  EXPECT_EQ(RunIdpost({}).code, 2);
  EXPECT_EQ(RunIdpost({"--bogus", "http://x/"}).code, 2);
  EXPECT_EQ(RunIdpost({"--socks5", "nohostport", "http://x/"}).code, 2);
  EXPECT_EQ(RunIdpost({"http://a/", "http://b/"}).code, 2);
}

TEST(Idpost, AFailedTransferLeavesNoBodyThatLooksComplete) {
  // The body stops 6 bytes short of its length.
  HttpTestPeer peer([](const std::string&, int) {
    return HttpTestPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234"};
  });
  TempDir dir;
  const std::string file = dir.File("body");
  Result toStdout = RunIdpost({"--get", peer.Url("/x")});
  EXPECT_EQ(toStdout.code, 1);
  EXPECT_EQ(toStdout.out, "") << "nothing of the partial body is printed";
  EXPECT_EQ(toStdout.err, "EIdHTTPMalformedResponse: Connection closed after 4 of 10 body bytes.\n");

  Result fresh = RunIdpost({"-o", file, peer.Url("/x")});
  EXPECT_EQ(fresh.code, 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));

  TempDir::Write(file, "an earlier complete body");
  Result over = RunIdpost({"--get", "-o", file, peer.Url("/x")});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(TempDir::Read(file), "an earlier complete body");
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(Idpost, OutputThatCannotBeWrittenExitsWithOne) {
  HttpTestPeer peer([](const std::string&, int) {
    return HttpTestPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1.2.3.4"};
  });
  Result full = RunIdpost({peer.Url("/x")}, "/dev/full");
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "EWriteError: Cannot write the body to standard output: No space left on device\n");
  Result device = RunIdpost({"-o", "/dev/full", peer.Url("/x")});
  EXPECT_EQ(device.code, 1);
  EXPECT_EQ(device.err, "EWriteError: Cannot write the body to /dev/full: No space left on device\n");
  Result nowhere = RunIdpost({"-o", "/nonexistent-dir/body", peer.Url("/x")});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err.rfind("EFCreateError: Cannot create file /nonexistent-dir/body.part.", 0), 0u) << nowhere.err;
}

TEST(Idpost, HttpsTrustsTheSystemStoreAndCacertAndRefusesOthersWithAClearError) {
  TlsTestAuthority authority;
  const TlsTestAuthority::Issued cert = authority.Localhost();
  // One TLS peer per run, answering the request with a fixed body.
  auto run = [&](std::vector<std::string> args) {
    auto context = tlspeer::ServerContext(cert);
    tlspeer::TlsScriptedPeer peer(context.get(), [](SSL* ssl, int) {
      tlspeer::ReadHead(ssl);
      tlspeer::WriteAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1.2.3.4");
      SSL_shutdown(ssl);
    });
    args.push_back("https://localhost:" + std::to_string(peer.Port()) + "/u.php?a=1");
    return RunIdpost(args);
  };
  Result trusted = run({"--cacert", authority.CertFile()});
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "1.2.3.4");

  Result refused = run({});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(
      refused.err,
      "EIdTlsCertificateUntrusted: The server's certificate is not trusted: unable to get local issuer certificate\n");
  EXPECT_EQ(refused.out, "");

  ::setenv("SSL_CERT_FILE", authority.CertFile().c_str(), 1);
  Result fromEnvironment = run({});
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(fromEnvironment.code, 0) << fromEnvironment.err;

  Result missing = run({"--cacert", "/nonexistent/ca.pem"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(
      missing.err.rfind("EIdTlsSetupError: Cannot set up TLS: cannot read trust anchors from /nonexistent/ca.pem (", 0),
      0u)
      << missing.err;
  EXPECT_EQ(RunIdpost({"https://localhost/", "--cacert"}).code, 2);
}

// --read-timeout bounds each wait, --max-time the whole transfer: a body
// that comes a byte at a time passes the one and not the other.
TEST(Idpost, MaxTimeBoundsTheWholeTransferWhereReadTimeoutBoundsEachWait) {
  hostile::Peer peer(hostile::Drip("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", 40, 100, "x"));
  Result perRead = RunIdpost({"--get", "--read-timeout", "2000", peer.Url("/x")});
  EXPECT_EQ(perRead.code, 0) << perRead.err;
  EXPECT_EQ(perRead.out, std::string(40, 'x'));
  Result whole = RunIdpost({"--get", "--read-timeout", "2000", "--max-time", "0.8", peer.Url("/x")});
  EXPECT_EQ(whole.code, 1);
  EXPECT_EQ(whole.out, "");
  EXPECT_EQ(whole.err, "EIdDeadlineExceeded: The exchange did not end within 0.800 s.\n");
  for (const char* bad : {"0", "-1", "x", "1e3", ""})
    EXPECT_EQ(RunIdpost({"--max-time", bad, peer.Url("/x")}).code, 2) << bad;
}

// Credentials in the URL answer one Basic or Digest challenge of that host,
// and go nowhere else.
TEST(Idpost, UrlCredentialsAnswerOneChallengeOfTheirHostOnly) {
  const std::string basic =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  const std::string digest =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // A challenge keeps its connection open for the answer, as servers do.
  const auto userInfo = [](const HttpTestPeer& peer) {
    return "http://ann:s3cret@127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  };
  {
    HttpTestPeer peer([&](const std::string& request, int) {
      const bool answered = request.find("\r\nAuthorization: Basic YW5uOnMzY3JldA==\r\n") != std::string::npos;
      return HttpTestPeer::Reply{answered ? ok : basic, answered};
    });
    Result r = RunIdpost({"--get", userInfo(peer)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
  {
    HttpTestPeer peer([&](const std::string& request, int) {
      const bool answered = request.find(
                                "\r\nAuthorization: Digest username=\"ann\", realm=\"r\", nonce=\"abc\", "
                                "uri=\"/x\", qop=auth, nc=00000001, cnonce=\"") != std::string::npos;
      return HttpTestPeer::Reply{answered ? ok : digest, answered};
    });
    Result r = RunIdpost({"--get", userInfo(peer)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
  }
  {
    // Wrong credentials: the second refusal is the answer.
    HttpTestPeer peer([&](const std::string&, int) { return HttpTestPeer::Reply{basic, false}; });
    Result r = RunIdpost({"--get", userInfo(peer)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "EIdHTTPProtocolException: HTTP/1.1 401 Unauthorized\nreply code: 401\n");
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
  {
    // After the challenge is answered, a redirect to another host gets no credentials.
    HttpTestPeer other([&](const std::string&, int) { return HttpTestPeer::Reply{ok}; });
    HttpTestPeer peer([&](const std::string& request, int) {
      if (request.find("\r\nAuthorization: ") == std::string::npos) return HttpTestPeer::Reply{basic, false};
      return HttpTestPeer::Reply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.Port()) +
                                 "/y\r\nContent-Length: 0\r\n\r\n"};
    });
    Result r = RunIdpost({"--get", "--handle-redirects", userInfo(peer)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Requests()[0].find("Authorization"), std::string::npos) << other.Requests()[0];
  }
}
