// The revisions spoken, and the checks of a request's revision.
#include "service/mcp/revisions.h"

#include "service/mcp/jsonrpc.h"

#ifndef TOLV_SERVICE_VERSION
#define TOLV_SERVICE_VERSION "0.0.0"
#endif

namespace service {

const char* const kMcpServerVersion = TOLV_SERVICE_VERSION;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const json* metaOf(const json& message) {
  if (!message.is_object() || !message.contains("params")) return nullptr;
  const json& params = message["params"];
  if (!params.is_object() || !params.contains("_meta")) return nullptr;
  const json& meta = params["_meta"];
  return meta.is_object() ? &meta : nullptr;
}

}  // namespace

bool isMcpProtocolVersion(std::string_view version) {
  for (const auto known : kMcpProtocolVersions) {
    if (known == version) return true;
  }
  return false;
}

bool isMcpSupportedVersion(std::string_view version) {
  for (const auto known : kMcpSupportedVersions) {
    if (known == version) return true;
  }
  return false;
}

bool mcpVersionHasBatches(std::string_view version) { return version == kMcpVersionWithoutStructuredTools; }

bool isStatelessMcpRequest(const json& message) {
  const json* meta = metaOf(message);
  return meta != nullptr && meta->contains(kMetaProtocolVersion);
}

ojson mcpUnsupportedVersionResponse(const json& id, std::string_view message, const std::string& requested) {
  ojson supported = ojson::array();
  for (const auto known : kMcpSupportedVersions) supported.push_back(std::string(known));
  ojson error = mcpErrorResponse(id, kMcpUnsupportedVersion, message);
  error["error"]["data"] = ojson{{"supported", std::move(supported)}, {"requested", requested}};
  return error;
}

std::optional<ojson> checkStatelessMeta(const json& message) {
  static const json kNullId;
  const auto idMember = message.find("id");
  const json& id = idMember == message.end() ? kNullId : *idMember;
  // -32602 saying what params._meta must carry.
  const auto mustCarry = [&id](const std::string& what) {
    return mcpErrorResponse(id, kJsonRpcInvalidParams, "Invalid params: params._meta must carry " + what);
  };
  const json* meta = metaOf(message);
  if (meta == nullptr) return mustCarry(std::string(kMetaProtocolVersion) + " and " + kMetaClientCapabilities);
  const auto version = meta->find(kMetaProtocolVersion);
  if (version == meta->end() || !version->is_string()) {
    return mustCarry(std::string(kMetaProtocolVersion) + " as a string");
  }
  const std::string& asked = version->get_ref<const std::string&>();
  if (asked != kMcpStatelessVersion) {
    return mcpUnsupportedVersionResponse(
        id,
        isMcpProtocolVersion(asked) ? "Unsupported protocol version: " + asked +
                                          " is spoken in a session; send initialize first"
                                    : "Unsupported protocol version",
        asked);
  }
  const auto capabilities = meta->find(kMetaClientCapabilities);
  if (capabilities == meta->end() || !capabilities->is_object()) {
    return mustCarry(std::string(kMetaClientCapabilities) + " as an object");
  }
  return std::nullopt;
}

}  // namespace service
