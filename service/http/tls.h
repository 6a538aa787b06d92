// TLS on the listener: the certificate chain and private key a server presents, loaded once at
// start. Only TLS 1.2 and 1.3 are spoken, without compression or renegotiation.
//
//   TlsLoad tls = loadTlsCredentials("/etc/tolv/cert.pem", "/etc/tolv/key.pem");
//   if (!tls.error.empty()) …                         // says which file and why, never its content
//   settings.tls = tls.context;                       // every connection then speaks TLS
#pragma once

#include <memory>
#include <string>

namespace service {

/// Loaded credentials and the protocol settings: an OpenSSL context, opaque here.
struct TlsContext;

struct TlsLoad {
  std::shared_ptr<TlsContext> context;  // null when `error` is set
  std::string error;                    // names the file and the reason; never key material
};

/// Loads the PEM certificate in `certFile` (followed by any intermediate certificates, leaf
/// first) and the PEM private key in `keyFile`, which must be readable by its owner only. Refused:
/// a key file others may read, an unreadable or malformed file, an encrypted key (nothing asks
/// for a passphrase) and a key that does not belong to the certificate.
TlsLoad loadTlsCredentials(const std::string& certFile, const std::string& keyFile);

}  // namespace service
