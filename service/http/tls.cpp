// Loading the listener's certificate and key into an OpenSSL context with the protocol settings.
#include "service/http/tls.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/core/key.h"
#include "service/http/tls_context.h"

namespace service {

namespace {

namespace ssl = boost::asio::ssl;

// A PEM key is a few KiB even for the largest RSA keys; a chain of certificates a few more.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;
// TLS 1.2's suites: forward secrecy and authenticated encryption only (TLS 1.3 has nothing else).
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// The certificate file's content, or why there is none.
std::string readCertificateFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open TLS certificate file " + path + ": " + std::strerror(errno);
  struct stat info {};
  std::string error;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "TLS certificate file " + path + " is not a regular file";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = "cannot read TLS certificate file " + path + ": " + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > kMaxCertificateFileBytes) {
        error = "TLS certificate file " + path + " is too large";
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

TlsLoad loadTlsCredentials(const std::string& certFile, const std::string& keyFile) {
  TlsLoad result;
  auto context = std::make_shared<TlsContext>();
  context->certFile = certFile;
  SSL_CTX* native = context->ssl.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cipher_list(native, kTls12Ciphers);
  // An encrypted key fails to load instead of OpenSSL asking for a passphrase on the terminal.
  context->ssl.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

  // The key first: a certificate loaded after it drops a key that does not match it, and the
  // check below then says so.
  PrivateFile key = readPrivateFile(keyFile, "TLS key file", kMaxKeyFileBytes);
  if (!key.error.empty()) {
    result.error = std::move(key.error);
    return result;
  }
  boost::system::error_code ec;
  context->ssl.use_private_key(boost::asio::buffer(key.text), ssl::context::pem, ec);
  explicit_bzero(key.text.data(), key.text.size());
  if (ec) {
    result.error = "TLS key file " + keyFile + " holds no usable private key (" + ec.message() +
                   "); it must be PEM and not encrypted";
    return result;
  }

  std::string certificate;
  if (result.error = readCertificateFile(certFile, certificate); !result.error.empty()) return result;
  context->ssl.use_certificate_chain(boost::asio::buffer(certificate), ec);
  if (ec) {
    result.error = "TLS certificate file " + certFile + " holds no usable PEM certificate (" + ec.message() + ")";
    return result;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    result.error = "the key in TLS key file " + keyFile + " does not belong to the certificate in " + certFile;
    return result;
  }
  result.context = std::move(context);
  return result;
}

}  // namespace service
