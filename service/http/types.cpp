// Header lookup on a parsed request; a reply's body made whole.
#include "service/http/types.h"

#include <strings.h>

namespace service {

const std::string* findHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

void LaterReply::sendBuilt(std::function<Reply()> make, Build) { send(make()); }

void collectBody(Reply& reply) {
  const std::shared_ptr<BodyProducer> producer = std::move(reply.producer);
  reply.producer = nullptr;
  if (!producer) return;
  while (producer->next(reply.body)) {
  }
}

}  // namespace service
