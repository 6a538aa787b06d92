// The inside of TlsContext, for the server's own files only.
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>

#include "service/http/tls.h"

namespace service {

struct TlsContext {
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
  std::string certFile;
};

}  // namespace service
