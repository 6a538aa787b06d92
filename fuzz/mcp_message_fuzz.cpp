// Fuzzes the MCP message handler with one message text, in a session not yet initialized and in
// sessions initialized at the newest revision and at the one with batches: the answer is nothing
// or a JSON-RPC response (or a batch of them), and never an exception; a request of the
// stateless revision 2026-07-28 is answered with resultType whatever the session, and leaves it as it was.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/mcp/jsonrpc.h"
#include "service/mcp/protocol.h"
#include "service/store/store.h"

namespace {

using json = nlohmann::json;

// Inputs between fresh stores: the one store keeps what tools/call remembers, so it is
// replaced now and then to keep the run's memory flat.
constexpr int kInputsPerStore = 20000;

struct Fixture {
  service::Store store;
  service::McpContext context{&store, 2000};
  int inputs = 0;
};

void openFresh(service::Store& store) {
  service::closeStore(store);
  if (!service::openStore(store, ":memory:", service::OpenMode::readWrite).empty()) std::abort();
}

Fixture& fixture() {
  static Fixture* const instance = [] {
    auto* f = new Fixture;
    openFresh(f->store);
    return f;
  }();
  if (++instance->inputs % kInputsPerStore == 0) openFresh(instance->store);
  return *instance;
}

service::McpSession initializedSession(const service::McpContext& context, const char* version) {
  service::McpSession session;
  const std::string init =
      std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") + version +
      R"(","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";
  if (!service::handleMcpMessage(session, context, init)) std::abort();
  if (service::handleMcpMessage(session, context, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
    std::abort();
  }
  if (session.protocolVersion != version || !session.initialized) std::abort();
  return session;
}

// One JSON-RPC response: "jsonrpc":"2.0", an id that is a string, an integer or null, and
// exactly one of result and error; an error has an integer code and a string message.
void checkResponse(const json& response) {
  if (!response.is_object()) std::abort();
  const auto version = response.find("jsonrpc");
  if (version == response.end() || *version != "2.0") std::abort();
  const auto id = response.find("id");
  if (id == response.end() || !(id->is_string() || id->is_number_integer() || id->is_null())) std::abort();
  const bool hasResult = response.contains("result");
  const bool hasError = response.contains("error");
  if (hasResult == hasError) std::abort();
  if (hasError) {
    const json& error = response["error"];
    if (!error.is_object()) std::abort();
    const auto code = error.find("code");
    const auto message = error.find("message");
    if (code == error.end() || !code->is_number_integer() || message == error.end() || !message->is_string()) {
      std::abort();
    }
  }
}

// Handles `text` in `session`; returns the answer parsed (null when there is none).
json answer(service::McpSession& session, const service::McpContext& context, std::string_view text) {
  std::optional<std::string> reply;
  try {
    reply = service::handleMcpMessage(session, context, text);
  } catch (...) {
    std::abort();
  }
  if (!reply) return nullptr;
  if (reply->find('\n') != std::string::npos) std::abort();  // one line, as stdio framing needs
  json parsed = json::parse(*reply, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  if (parsed.is_array()) {
    if (parsed.empty()) std::abort();
    for (const json& item : parsed) checkResponse(item);
  } else {
    checkResponse(parsed);
  }
  if (!session.protocolVersion.empty() && !service::isMcpProtocolVersion(session.protocolVersion)) std::abort();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  static const service::McpSession kNewest = initializedSession(f.context, "2025-11-25");
  static const service::McpSession kBatches = initializedSession(f.context, "2025-03-26");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json message = json::parse(text.begin(), text.end(), nullptr, false);

  // Before initialize, only initialize and ping may succeed, and no batch is taken.
  service::McpSession fresh;
  const json first = answer(fresh, f.context, text);
  if (message.is_discarded()) {
    if (!first.is_object() || !first.contains("error") || first.at("error").at("code") != service::kJsonRpcParseError) {
      std::abort();
    }
  }
  if (message.is_array() && !(first.is_object() && first.contains("error"))) std::abort();
  const bool stateless = !message.is_discarded() && service::isStatelessMcpRequest(message);
  if (first.is_object() && first.contains("result")) {
    const auto method = message.find("method");
    if (!stateless && (method == message.end() || !(*method == "initialize" || *method == "ping"))) std::abort();
    // A request of the stateless revision is answered as that revision prescribes, session or not.
    if (stateless && first["result"].value("resultType", "") != "complete") std::abort();
  }
  if (stateless && fresh.protocolVersion.size() != 0) std::abort();  // nothing kept from such a request

  service::McpSession newest = kNewest;
  const json second = answer(newest, f.context, text);
  if (message.is_array() && !(second.is_object() && second.contains("error"))) std::abort();

  service::McpSession batches = kBatches;
  const json third = answer(batches, f.context, text);
  if (third.is_array() && !(message.is_array() && third.size() <= message.size())) std::abort();
  return 0;
}
