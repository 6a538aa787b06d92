// The two JSON documents of the remember call: the request writer and the answer reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

/// The arguments of one remember call, as the request document carries them.
struct RememberRequest {
  std::string server;
  std::string content;
  std::string memType;
  std::vector<std::string> tags;
  std::string project;  // left out of the document when empty or exactly "unknown"
  double confidence = 0;
};

/// Writes the compact request document, keys in byte order. Returns false and sets `*err`
/// (the writer's description, without any prefix) when it cannot be written, which happens
/// only for a confidence that is not finite.
bool marshalRememberRequest(const RememberRequest& req, std::string* out, std::string* err);

/// Appends `s` as a JSON string with the escaping of the request document.
void appendJsonString(std::string_view s, std::string* out);

/// Appends the shortest decimal form of `v` that reads back as the same double.
/// Returns false for a value that is not finite.
bool appendJsonNumber(double v, std::string* out);

/// The fields of the service's answer.
struct Answer {
  bool success = false;
  std::string error;
};

/// Reads an answer body into `*answer` by the reading rules of the exchange. Returns false
/// and sets `*err` (the reader's description, without any prefix) when the body is not a
/// valid answer; `*answer` is then left untouched.
bool decodeAnswer(std::string_view body, Answer* answer, std::string* err);

}  // namespace client
