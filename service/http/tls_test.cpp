// Tests of loading the listener's TLS credentials: what starts, and what is refused with a
// message that names the file and never shows the key.
#include "service/http/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace service {
namespace {

// Checks loadTlsCredentials against certificate and key files written to a temporary folder. The
// fixture makes test certificates before each test; readFile and the fixture's file() then turn
// them into a chain, copies with other permissions, and swapped or garbage files. One test expects
// a context and an empty error, the other runs a table of bad pairs and expects a null context
// with a telling message. Each refusal is also searched for key text and for the passphrase.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// gtest builds a new fixture object for each test, so `dir` and `certs` are not shared between
// tests.
class TlsCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without its
    // certificates.
    ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), &certs, &error)) << error;
  }
  // `content` in a new file `name` of the folder, with `mode`.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    dir.write(name, content);
    const std::string path = dir.path() + "/" + name;
    // The mode is set after the write because chmod is not subject to the umask, so the file gets
    // exactly `mode`.
    chmod(path.c_str(), mode);
    return path;
  }

  testsupport::TempDir dir;
  testsupport::TestCertificates certs;
};

TEST_F(TlsCredentialsTest, LoadsACertificateWithItsKey) {
  const TlsLoad loaded = loadTlsCredentials(certs.server.certFile, certs.server.keyFile);
  EXPECT_EQ(loaded.error, "");
  EXPECT_NE(loaded.context, nullptr);
  // A chain: the server's certificate first, then the one that signed it.
  const std::string chain = file("chain.pem", readFile(certs.server.certFile) + readFile(certs.caFile), 0644);
  EXPECT_EQ(loadTlsCredentials(chain, certs.server.keyFile).error, "");
}

TEST_F(TlsCredentialsTest, RefusesUnsafeOrUnusableFiles) {
  const std::string key = readFile(certs.server.keyFile);
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  // Starts after the first newline: the BEGIN line is the same for other keys of its kind, so
  // finding it would not show that key text got out.
  const std::string keyLine = key.substr(key.find('\n') + 1, 40);  // a piece of the key itself
  std::string encrypted = dir.path() + "/encrypted.key";
  const testsupport::RunResult encrypt =
      testsupport::runBinary(testsupport::opensslCommand(), {"pkey", "-in", certs.server.keyFile, "-aes256", "-passout",
                                                             "pass:s3cret-phrase", "-out", encrypted});
  ASSERT_EQ(encrypt.exitStatus, 0) << encrypt.err;
  // With 0600 the file's mode gives no ground for refusal, so this case reaches the encryption.
  chmod(encrypted.c_str(), 0600);
  const std::string cert = certs.server.certFile;
  static const mode_t kOpen = 0644;
  // `error` is a part of the expected message. Key files with wrong content are written with mode
  // 0600, so that their content is refused and not their mode.
  const struct {
    const char* name;
    std::string certFile;
    std::string keyFile;
    std::string error;
  } kCases[] = {
      {"key readable by others", cert, file("open.key", key, kOpen),
       "TLS key file " + dir.path() + "/open.key is accessible by group or others (run: chmod 600 " + dir.path() +
           "/open.key)"},
      {"key readable by the group", cert, file("group.key", key, 0640), "is accessible by group or others"},
      {"no key file", cert, dir.path() + "/absent.key",
       "cannot open TLS key file " + dir.path() + "/absent.key: No such file or directory"},
      {"no certificate file", dir.path() + "/absent.pem", certs.server.keyFile,
       "cannot open TLS certificate file " + dir.path() + "/absent.pem: No such file or directory"},
      {"certificate not PEM", file("garbage.pem", "not a certificate\n", kOpen), certs.server.keyFile,
       "TLS certificate file " + dir.path() + "/garbage.pem holds no usable PEM certificate"},
      {"the key as certificate", certs.server.keyFile, certs.server.keyFile, "holds no usable PEM certificate"},
      {"key not PEM", cert, file("garbage.key", "not a key\n"),
       "TLS key file " + dir.path() + "/garbage.key holds no usable private key"},
      {"the certificate as key", cert, file("cert-as.key", readFile(cert)), "holds no usable private key"},
      {"encrypted key", cert, encrypted, "it must be PEM and not encrypted"},
      {"another key", cert, file("ca-copy.key", readFile(dir.path() + "/ca.key")),
       "the key in TLS key file " + dir.path() + "/ca-copy.key does not belong to the certificate in " + cert},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TlsLoad loaded = loadTlsCredentials(c.certFile, c.keyFile);
    EXPECT_EQ(loaded.context, nullptr);
    EXPECT_NE(loaded.error.find(c.error), std::string::npos) << loaded.error;
    // Searched in every row, also in those whose key file is not the server's key.
    EXPECT_EQ(loaded.error.find(keyLine), std::string::npos) << "never the key itself";
    EXPECT_EQ(loaded.error.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace service
