// idpost: one exchange with our HTTP client, for trying it against real
// servers and scripted peers.
//
//   idpost [options] URL
//   idpost --help | --version
//
// Without options it sends exactly the program's check-in request (a POST
// with no form fields on a fresh client) and writes the body to standard
// output byte for byte. It exits 0 only when the whole body was written.
// A URL with a user name and password ("http://user:pass@host/...") answers
// one Basic or Digest challenge of that host with them.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "http/exchange/IdHTTP.h"
#include "http/tls/IdTlsIOHandler.h"
#include "http/transport/IdSocksInfo.h"
#include "runtime/Stream.h"
#include "runtime/SysUtils.h"
#include "tools/idpost/BodyOutput.h"

namespace {
const char kUsage[] =
    "usage: idpost [options] URL\n"
    "       idpost --help | --version\n"
    "  --get                  GET instead of the program's POST\n"
    "  --field NAME=VALUE     add a form field (repeatable)\n"
    "  -o FILE                write the body to FILE (as FILE.part until it is complete)\n"
    "  --handle-redirects     follow redirects\n"
    "  --keep-protocol        keep HTTP/1.1 for POST\n"
    "  --connect-timeout MS   give up connecting after MS milliseconds\n"
    "  --read-timeout MS      give up when one read waits more than MS milliseconds\n"
    "  --max-time SECONDS     give up when the whole transfer (connect, TLS, request and\n"
    "                         body) takes more than SECONDS (decimals allowed)\n"
    "  --socks4 HOST:PORT     connect through a SOCKS 4 proxy (also --socks4a, --socks5)\n"
    "  --socks-user USER      SOCKS user name\n"
    "  --socks-pass PASSWORD  SOCKS 5 password\n"
    "  --cacert FILE          trust the certificates in FILE (PEM) besides the system's\n"
    "  --status               print status texts to standard error\n"
    "  --help                 this text\n"
    "  --version              the program's name and version\n"
    "A URL of the form scheme://USER:PASSWORD@host/... answers one Basic or Digest\n"
    "challenge of that host with USER and PASSWORD; they never go to another host.\n"
    "Exit status 0 means the whole body was written; 1 means the exchange or\n"
    "the writing failed (a failed -o FILE leaves no FILE.part behind and an\n"
    "existing FILE untouched); 2 means the command line was wrong.\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "idpost: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// Seconds with decimals ("2", "0.5") as milliseconds, at least 1 and within 32 bits.
bool ParseSeconds(const std::string& text, int32_t& ms) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds > 0) || seconds * 1000 > INT32_MAX) return false;
  ms = std::max<int32_t>(1, static_cast<int32_t>(seconds * 1000 + 0.5));
  return true;
}

bool ParseHostPort(const std::string& text, std::string& host, int32_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  return TryStrToInt(text.substr(colon + 1), port) && port > 0 && port <= 65535;
}
}  // namespace

int main(int argc, char** argv) {
  bool get = false, redirects = false, keepProtocol = false, status = false;
  std::vector<std::string> fields;
  std::string outFile, url, socksHost, socksUser, socksPass, caFile;
  int32_t socksPort = 0, connectTimeout = 0, readTimeout = -1, maxTime = 0;
  TSocksVersion socksVersion = svNoSocks;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help") {
      std::cout << kUsage << std::flush;
      return std::cout ? 0 : 1;
    }
    if (arg == "--version") {
      std::cout << "idpost " << PINMARK_VERSION << "\n" << std::flush;
      return std::cout ? 0 : 1;
    }
    if (arg == "--get") {
      get = true;
    } else if (arg == "--handle-redirects") {
      redirects = true;
    } else if (arg == "--keep-protocol") {
      keepProtocol = true;
    } else if (arg == "--status") {
      status = true;
    } else if (arg == "--field" && next(v)) {
      if (v.find('=') == std::string::npos) return Usage("--field takes NAME=VALUE");
      fields.push_back(v);
    } else if (arg == "-o" && next(v)) {
      outFile = v;
    } else if (arg == "--connect-timeout" && next(v)) {
      if (!TryStrToInt(v, connectTimeout)) return Usage("--connect-timeout takes milliseconds");
    } else if (arg == "--read-timeout" && next(v)) {
      if (!TryStrToInt(v, readTimeout)) return Usage("--read-timeout takes milliseconds");
    } else if (arg == "--max-time" && next(v)) {
      if (!ParseSeconds(v, maxTime)) return Usage("--max-time takes seconds above 0");
    } else if ((arg == "--socks4" || arg == "--socks4a" || arg == "--socks5") && next(v)) {
      if (!ParseHostPort(v, socksHost, socksPort)) return Usage(arg + " takes HOST:PORT");
      socksVersion = arg == "--socks4" ? svSocks4 : arg == "--socks4a" ? svSocks4A : svSocks5;
    } else if (arg == "--socks-user" && next(v)) {
      socksUser = v;
    } else if (arg == "--socks-pass" && next(v)) {
      socksPass = v;
    } else if (arg == "--cacert" && next(v)) {
      caFile = v;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown or incomplete option " + arg);
    } else if (url.empty()) {
      url = arg;
    } else {
      return Usage("only one URL");
    }
  }
  if (url.empty()) return Usage("no URL");

  try {
    TIdHTTP http;
    http.HandleRedirects = redirects;
    if (keepProtocol) http.HTTPOptions |= hoKeepOrigProtocol;
    http.SetConnectTimeout(connectTimeout);
    http.SetReadTimeout(readTimeout);
    if (status)
      http.OnStatus = [](TIdComponent&, TIdStatus, const std::string& text) { std::cerr << text << "\n"; };

    // A TLS handler carries https targets and lets http ones through in clear
    // text, so a redirect from one to the other works too.
    auto handler = std::make_unique<TIdTlsIOHandler>();
    handler->CACertFile = caFile;
    // A handler the client did not make itself does not get its status event on its own.
    handler->OnStatus = http.OnStatus;
    std::unique_ptr<TIdSocksInfo> socks;
    if (socksVersion != svNoSocks) {
      socks = std::make_unique<TIdSocksInfo>();
      socks->Host = socksHost;
      socks->Port = socksPort;
      socks->Version = socksVersion;
      socks->Username = socksUser;
      socks->Password = socksPass;
      if (!socksUser.empty() && socksVersion == svSocks5) socks->Authentication = saUsernamePassword;
      handler->SetTransparentProxy(socks.get());
    }
    http.SetIOHandler(std::move(handler));

    TStringList fieldList;
    for (const std::string& f : fields) fieldList.Add(f);
    TStringList* formFields = fields.empty() ? nullptr : &fieldList;

    std::unique_ptr<TBodyOutput> out =
        outFile.empty() ? std::make_unique<TBodyOutput>() : std::make_unique<TBodyOutput>(outFile);
    // Credentials in the URL answer one Basic or Digest challenge from that
    // host; a second refusal is the answer.
    if (!TIdURI(url).Username.empty()) {
      http.HTTPOptions |= hoInProcessAuth;
      http.MaxAuthRetries = 1;
    }
    // From here on the whole transfer counts.
    if (maxTime > 0) http.SetDeadline(TIdDeadline::After(maxTime));
    // PostFormStream sends the same request as the program's PostFormText.
    if (get)
      http.Get(url, *out);
    else
      http.PostFormStream(url, formFields, *out);
    out->Finish();
    return 0;
  } catch (const EIdHTTPProtocolException& e) {
    std::cerr << e.ClassName() << ": " << e.Message() << "\n" << "reply code: " << e.ReplyCode << "\n" << e.ErrorBody;
    if (!e.ErrorBody.empty() && e.ErrorBody.back() != '\n') std::cerr << "\n";
    return 1;
  } catch (const Exception& e) {
    std::cerr << e.ClassName() << ": " << e.Message() << "\n";
    return 1;
  }
}
