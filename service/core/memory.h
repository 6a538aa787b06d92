// A memory: the value every layer of the service passes around, and its seven types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// The seven memory types, in the order they are listed in messages.
inline constexpr std::array<std::string_view, 7> kMemoryTypes = {"architecture", "convention", "decision",   "bug",
                                                                 "plan",         "research",   "observation"};

/// True when `type` is one of `kMemoryTypes`.
bool isMemoryType(std::string_view type);

/// The types as messages list them: "architecture, convention, …, observation".
std::string memoryTypeList();

/// One memory as the caller sent it.
struct Memory {
  std::string server;
  std::string type;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> project;  // absent when the document has no "project"
  double confidence = 0;
  // Who stored it: the member whose key the call carried, "owner" for the service's own key.
  // Set by the service, never read from the document; empty is stored as "owner".
  std::string author = {};
};

}  // namespace service
