// HTTPS with HTTP/2 from nginx: the libcurl client trusts a test authority only when given it; the updater never does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/nginx_posix.h"
#include "support/process_posix.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"
#include "update/updater.h"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a new temporary directory where openssl makes an authority and a server
// certificate, and nginx then serves a one-object store with them. The order matters: the server
// is given the paths of finished certificate files. A client learns of the authority through
// HttpClientOptions::caFile or not at all. The tests check both what the client or updater reports
// and what the servers recorded, so a refusal counts only if no request got through.
std::string lower(std::string s) {
  // Without the cast, bytes above 0x7f, such as the Cyrillic in the updater's output, could reach
  // tolower as negative values, which is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A read may fill only part of the buffer, so just the first *n bytes are appended, and only a
// count of zero ends the body. An error drops what was read so far.
Result<std::string> readBody(HttpBody& body) {
  std::string out, buf(64 * 1024, '\0');
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A throwaway certificate authority and a certificate for 127.0.0.1 that it signed, made with openssl.
struct TestCA {
  Path dir, caCert, serverCert, serverKey;
  std::string error;

  // Failure is left in error rather than thrown, so check that it is empty before using the paths;
  // without openssl they are not even set.
  explicit TestCA(const Path& where) : dir(where) {
    const std::string openssl = findProgram("openssl");
    if (openssl.empty()) {
      error = "openssl is not installed: install the Debian package openssl (scripts/bootstrap test does)";
      return;
    }
    caCert = dir / "ca.pem";
    serverCert = dir / "server.pem";
    serverKey = dir / "server.key";
    const std::string ca = pathUTF8(caCert), caKey = pathUTF8(dir / "ca.key"), csr = pathUTF8(dir / "server.csr"),
                      ext = pathUTF8(dir / "server.ext");
    // x509 -req takes the extensions from this file, not from the request. The address must be an
    // IP entry in subjectAltName, because the client connects to an IP address and not to a DNS
    // name.
    writeFile(ext,
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1\n");
    // Each step needs files from those before it: the self-signed authority, then the server's key
    // and request, then the signing. -nodes leaves the keys unencrypted so that nothing asks for a
    // passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", caKey, "-out", ca,
         "-days", "2", "-subj", "/CN=tarv test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         pathUTF8(serverKey), "-out", csr, "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-set_serial", "2", "-days", "2", "-out",
         pathUTF8(serverCert), "-extfile", ext},
    };
    for (const auto& args : steps) {
      Proc p = runExe(openssl, args);
      if (p.status != 0) {
        error = "openssl " + args[0] + " failed: " + p.err;
        return;
      }
    }
  }
};

// A store directory with one object, served over TLS with HTTP/2 by nginx.
class HttpsStore : public testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests may use ca and nginx
  // unchecked.
  void SetUp() override {
    ca = std::make_unique<TestCA>(dir.path() / "pki");
    ASSERT_TRUE(ca->error.empty()) << ca->error;
    root = dir.path() / "store";
    const std::string sha = sha256Of(object);
    objectPath = objectStorePath(sha);
    writeFile(root / objectPath.substr(1), object);
    nginx = std::make_unique<NginxServer>(root, NginxOptions{pathUTF8(ca->serverCert), pathUTF8(ca->serverKey), {}});
    ASSERT_TRUE(nginx->started()) << nginx->error();
  }

  Result<HttpResponse> get(HttpClient& client, const std::string& path) {
    return client.get(ctx, {nginx->url() + path, {}});
  }

  // Declared first and so destroyed last, after nginx, which serves files from below it.
  TempDir dir;
  std::unique_ptr<TestCA> ca;
  Path root;
  // 1 MiB is sixteen times the buffer of readBody, so the body cannot arrive in a single read.
  const std::string object = randomBytes(1 << 20, 3);
  std::string objectPath;
  std::unique_ptr<NginxServer> nginx;
  Context ctx;
};

TEST_F(HttpsStore, TheGivenAuthorityIsTrustedAndHttp2Used) {
  HttpClientOptions opts;
  opts.caFile = pathUTF8(ca->caCert);
  auto client = newHttpClient(opts);

  auto r = get(*client, objectPath);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  auto body = readBody(*r->body);
  ASSERT_TRUE(body) << body.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of random bytes.
  EXPECT_TRUE(*body == object) << "body of " << body->size() << " bytes differs";
  r->body.reset();

  // HTTP/2 carries no reason phrase; the client still gives the usual status line.
  auto missing = get(*client, "/objects/00/missing");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusLine, "404 Not Found");
  missing->body.reset();

  // nginx logs a request when it finishes, which may be after the client has the whole body, so
  // the log is read only once the server has stopped.
  nginx->stop();
  const auto log = nginx->accessLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].uri, objectPath);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[0].bodyBytes, int64_t(object.size()));
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(log[1].protocol, "HTTP/2.0");
}

TEST_F(HttpsStore, TheSystemStoreRefusesTheTestAuthority) {
  auto client = newHttpClient();
  auto r = get(*client, objectPath);
  ASSERT_FALSE(r) << "a certificate from an unknown authority was accepted";
  EXPECT_NE(lower(r.error().message()).find("certificate"), std::string::npos) << r.error().message();
  nginx->stop();
  // The handshake fails before any HTTP request is sent, so not even the path reaches the server.
  EXPECT_TRUE(nginx->accessLog().empty());
}

TEST_F(HttpsStore, TheUpdaterTrustsOnlyTheSystemStore) {
  // A signed release in the store: only the certificate stands between the updater and an installation.
  const std::vector<StoreFile> files = {{"Data/a.dat", object}};
  writeFile(root / manifestStorePath(), signedEnvelope(manifestOf(files)));
  // The variables through which OpenSSL or the curl tool would take other authorities change nothing.
  const std::string caFile = pathUTF8(ca->caCert);
  Proc p =
      runExe(TARV_UPDATE_TESTKEY_EXE, {"-root", pathUTF8(dir.path() / "game"), "-server", nginx->url(), "-machine"},
             {.env = {"SSL_CERT_FILE=" + caFile, "SSL_CERT_DIR=" + pathUTF8(ca->dir), "CURL_CA_BUNDLE=" + caFile}});
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  // Searching from size - 2 steps over the final line break: in "a\nE x\n" it finds the break at 1
  // and takes "E x\n". With a single line rfind gives npos, and npos + 1 is 0, so the whole output
  // is taken.
  const std::string last = p.out.substr(p.out.rfind('\n', p.out.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("E нет связи с сервером обновлений: ")) << p.out;
  // The prefix above only reports a lost connection; this makes sure that the certificate was the
  // cause.
  EXPECT_NE(lower(last).find("certificate"), std::string::npos) << last;
  EXPECT_FALSE(fs::exists(dir.path() / "game/Data/a.dat"));
  nginx->stop();
  EXPECT_TRUE(nginx->accessLog().empty());
}

TEST_F(HttpsStore, RedirectsFromHttpsToHttpAreRefused) {
  // A plain-http store that would serve the same signed manifest: nothing may reach it.
  TestStore plain;
  const std::vector<StoreFile> files = {{"Data/a.dat", object}};
  plain.put(manifestStorePath(), signedEnvelope(manifestOf(files)));
  plain.put("/x", "clear text");
  // A second server over the same root. "/same" leads to a path on the server itself and so stays
  // on https, while the other two name the plain store by its full http URL.
  NginxServer redirecting(root, NginxOptions{pathUTF8(ca->serverCert),
                                             pathUTF8(ca->serverKey),
                                             {{"/same", objectPath},
                                              {"/x", plain.url() + "/x"},
                                              {manifestStorePath(), plain.url() + manifestStorePath()}}});
  ASSERT_TRUE(redirecting.started()) << redirecting.error();
  HttpClientOptions opts;
  opts.caFile = pathUTF8(ca->caCert);
  auto client = newHttpClient(opts);

  // Shows that redirects are followed as such, so the failure below comes from the change of
  // scheme.
  auto same = client->get(ctx, {redirecting.url() + "/same", {}});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->status, 200);
  EXPECT_TRUE(readBody(*same->body).value_or("") == object);

  auto down = client->get(ctx, {redirecting.url() + "/x", {}});
  ASSERT_FALSE(down) << "followed to " << plain.url();
  EXPECT_EQ(down.error().message(),
            "Get \"" + redirecting.url() + "/x\": redirect from https to http refused: " + plain.url() + "/x");

  Updater u;
  u.Server = redirecting.url();
  u.Channel = "stable";
  u.Platform = "win";
  u.Key = fixturePublicKey();
  // The updater gets a bare pointer; client is declared earlier and so outlives it.
  u.Client = client.get();
  auto m = u.fetchManifest(ctx);
  ASSERT_FALSE(m);
  // The updater reports the refusal as being offline but keeps the client's reason in the message.
  EXPECT_TRUE(m.error().is(errOffline)) << m.error().message();
  EXPECT_NE(m.error().message().find("redirect from https to http refused"), std::string::npos) << m.error().message();
  // Covers both attempts, the direct "/x" and the updater's manifest.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tarv::test
