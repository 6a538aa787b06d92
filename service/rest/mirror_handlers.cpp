// Mirrored files and the history of memories over REST.
#include "service/rest/mirror_handlers.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "service/core/json_strict.h"
#include "service/core/text.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The ordered JSON type keeps members in the order they are written, so "success" comes first in
// each answer.
Reply jsonReply(int status, const ojson& body) { return Reply{status, dumpJson(body), {}}; }

// "" when `object` names only members of `allowed`, else the sentence naming the first other.
std::string onlyMembers(const json& object, std::initializer_list<std::string_view> allowed, const std::string& where) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      // The name comes from the client, so it is written as a JSON string, with quotes and line
      // breaks escaped. A stray "colour" in the second section of the first file reads: file 1:
      // section 2: unknown member "colour".
      return where + "unknown member " + dumpJson(json(name));
    }
  }
  return {};
}

// Reads a required member. Like the other readers here it returns "" on success or a sentence for
// the client, prefixed with `where`. Null is refused as not a string, an empty string passes, and
// `out` is written only on success.
std::string readString(const json& object, const char* name, const std::string& where, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return where + "\"" + name + "\" is missing";
  if (!it->is_string()) return where + "\"" + name + "\" must be a string";
  out = it->get<std::string>();
  return {};
}

// Reads an optional list: a missing or null member leaves `out` as it was. Strings are appended,
// so `out` should start empty, and after an error it may hold the ones before the bad item.
std::string readStrings(const json& object, const char* name, const std::string& where, std::vector<std::string>& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return where + "\"" + name + "\" must be an array of strings";
  for (const auto& item : *it) {
    if (!item.is_string()) return where + "\"" + name + "\" must be an array of strings";
    out.push_back(item.get<std::string>());
  }
  return {};
}

std::string readSection(const json& item, const std::string& where, MirrorSection& section) {
  if (!item.is_object()) return where + "a section is a JSON object";
  // Checked before the values, so that a misspelt optional member such as "tag" is reported
  // instead of silently dropped.
  if (auto error = onlyMembers(item, {"heading", "content", "type", "types", "tags", "confidence"}, where);
      !error.empty()) {
    return error;
  }
  if (auto error = readString(item, "heading", where, section.heading); !error.empty()) return error;
  if (auto error = readString(item, "content", where, section.content); !error.empty()) return error;
  if (auto error = readString(item, "type", where, section.type); !error.empty()) return error;
  if (auto error = readStrings(item, "types", where, section.types); !error.empty()) return error;
  if (auto error = readStrings(item, "tags", where, section.tags); !error.empty()) return error;
  // Set before looking for the member, so that a missing or null confidence means the default.
  section.confidence = limits::kDefaultConfidence;
  if (const auto it = item.find("confidence"); it != item.end() && !it->is_null()) {
    if (!it->is_number()) return where + "\"confidence\" must be a number from 0 to 1";
    section.confidence = it->get<double>();
  }
  return {};
}

// Reads one file and its sections in the order a client is told about mistakes: unknown members,
// then the file's own values, then the sections. On an error `file` is left partly filled, and the
// caller drops it.
std::string readFile(const json& item, const std::string& where, MirrorFile& file) {
  if (!item.is_object()) return where + "a file is a JSON object";
  if (auto error = onlyMembers(item, {"server", "kind", "project", "path", "tags", "base", "sections"}, where);
      !error.empty()) {
    return error;
  }
  if (auto error = readString(item, "server", where, file.server); !error.empty()) return error;
  if (auto error = readString(item, "kind", where, file.kind); !error.empty()) return error;
  if (auto error = readString(item, "project", where, file.project); !error.empty()) return error;
  if (auto error = readString(item, "path", where, file.path); !error.empty()) return error;
  if (auto error = readStrings(item, "tags", where, file.tags); !error.empty()) return error;
  // A missing or null base leaves `file.base` untouched, which is not the same as an empty string:
  // that one is stored as given.
  if (const auto base = item.find("base"); base != item.end() && !base->is_null()) {
    if (!base->is_string()) return where + "\"base\" must be a string";
    file.base = base->get<std::string>();
  }
  const auto sections = item.find("sections");
  if (sections == item.end()) return where + "\"sections\" is missing";
  if (!sections->is_array()) return where + "\"sections\" must be an array";
  // Checked before the loop, so an overlong list costs no reading of its sections.
  if (sections->size() > kMirrorSectionsMax) {
    return where + "a file holds at most " + std::to_string(kMirrorSectionsMax) + " sections";
  }
  for (std::size_t i = 0; i < sections->size(); ++i) {
    MirrorSection section;
    // Positions are counted from 1 for people, and the prefixes add up: the third section of the
    // second file gives "file 2: section 3: ".
    if (auto error = readSection((*sections)[i], where + "section " + std::to_string(i + 1) + ": ", section);
        !error.empty()) {
      return error;
    }
    file.sections.push_back(std::move(section));
  }
  return {};
}

// Starting from an explicit array makes an empty list come out as [], where a default JSON value
// would be null.
ojson idsJson(const std::vector<std::int64_t>& ids) {
  ojson out = ojson::array();
  for (const std::int64_t id : ids) out.push_back(id);
  return out;
}

// Turns the store's result into the answer. `paths` must be in the order of the files sent,
// because the result names files by position only. Conflict and bad input are handled before the
// general failure, since they also tell the client which file stopped the mirror.
Reply mirroredReply(const std::vector<std::string>& paths, const MirrorResult& result) {
  if (result.error.code == StoreCode::conflict) {
    // Counted from 0 in the result and from 1 in the answer, as in the messages of the parser: a
    // `conflictFile` of 0 is answered as file 1. The bounds check keeps an unexpected position
    // from reading past `paths`.
    const std::size_t file = result.conflictFile;
    return jsonReply(409, ojson{{"success", false},
                                {"error", result.error.message},
                                {"file", file + 1},
                                {"path", file < paths.size() ? paths[file] : ""},
                                {"current", result.currentDigest}});
  }
  if (result.error.code == StoreCode::badInput) {
    return jsonReply(400, ojson{{"success", false}, {"error", result.error.message}, {"file", result.conflictFile + 1}});
  }
  if (!result.error.empty()) return storeFailure(result.error);
  ojson files = ojson::array();
  for (std::size_t i = 0; i < result.files.size(); ++i) {
    const MirrorFileResult& f = result.files[i];
    files.push_back(ojson{{"path", i < paths.size() ? paths[i] : ""},
                          {"digest", f.digest},
                          {"unchanged", f.unchanged},
                          {"ids", idsJson(f.ids)},
                          {"added", idsJson(f.added)},
                          {"updated", idsJson(f.updated)},
                          {"adopted", idsJson(f.adopted)},
                          {"restored", idsJson(f.restored)},
                          {"retired", idsJson(f.retired)},
                          {"merged", idsJson(f.merged)},
                          {"masked", f.masked}});
  }
  return jsonReply(200, ojson{{"success", true}, {"files", std::move(files)}});
}

}  // namespace

// Reads the whole body into `files` and `scope` and returns "" or the first mistake as a sentence.
// Files before the mistake are already in `files` then, so a caller must not use the list unless
// the result is empty.
std::string parseMirrorBody(std::string_view body, std::vector<MirrorFile>& files, ScopeRequest& scope) {
  StrictJson read = parseStrictJson(body);
  if (!read.error.empty()) return "the body is not valid JSON: " + read.error;
  const json& document = read.value;
  if (!document.is_object()) return "the body must be a JSON object with \"files\"";
  if (auto error = onlyMembers(document, {"files", "scope"}, ""); !error.empty()) return error;
  // An absent scope is kept apart from one given as "default"; resolveScope gets to see which it
  // was.
  scope = ScopeRequest::unnamed;
  if (const auto asked = document.find("scope"); asked != document.end()) {
    // Something other than a string ends in the same message as an unknown word. That includes
    // null, which unlike a null "base" or "tags" does not count as absent.
    const std::optional<ScopeRequest> named =
        asked->is_string() ? parseScopeRequest(asked->get_ref<const std::string&>()) : std::nullopt;
    if (!named) return "\"scope\" must be \"private\", \"shared\" or \"default\" (the caller's own default)";
    scope = *named;
  }
  const auto list = document.find("files");
  if (list == document.end() || !list->is_array()) return "\"files\" must be an array of files";
  if (list->size() > kMirrorFilesMax) return "a mirror holds at most " + std::to_string(kMirrorFilesMax) + " files";
  for (std::size_t i = 0; i < list->size(); ++i) {
    MirrorFile file;
    if (auto error = readFile((*list)[i], "file " + std::to_string(i + 1) + ": ", file); !error.empty()) return error;
    // readFile settles the JSON shape; the values are checked afterwards on the finished file, and
    // the message gets the same numbered prefix.
    if (auto error = checkMirrorFile(file); !error.empty()) return "file " + std::to_string(i + 1) + ": " + error;
    files.push_back(std::move(file));
  }
  return {};
}

// Checks and reads the body at once but leaves the store's work to `later`, so a 400 or 413 is
// answered without touching the store.
Reply handleMirror(const ServiceContext& context, const Caller& caller, std::string_view body) {
  if (body.size() > kMaxBodyBytes) return errorReply(413, "request body is larger than " + formatSize(kMaxBodyBytes));
  std::vector<MirrorFile> files;
  ScopeRequest scope = ScopeRequest::unnamed;
  if (auto error = parseMirrorBody(body, files, scope); !error.empty()) return errorReply(400, error);
  std::vector<std::string> paths;
  // Author and scope come from the caller and not from a file: the parser refuses an "author"
  // member, and one scope holds for all files of the body. The paths are copied here because the
  // files are moved into the store call, while the answer still needs them.
  for (auto& file : files) {
    file.author = caller.author();
    file.scope = resolveScope(scope, caller);
    paths.push_back(file.path);
  }
  // Building the answer counts as heavy from 17 files on; 16 are still light.
  const auto cost = files.size() > 16 ? LaterReply::Build::heavy : LaterReply::Build::light;
  Reply reply;
  // The work runs after this function has returned, so everything is captured by value; the store
  // is held by pointer and must outlive the request. The lambda is mutable because it moves
  // `files` out, so it can do its work only once.
  reply.later = [store = context.store, files = std::move(files), paths = std::move(paths),
                 cost](std::shared_ptr<LaterReply> answer) mutable {
    mirrorFilesThen(*store, std::move(files), [answer, paths, cost](MirrorResult result) {
      // The shared pointer held by the callback keeps the answer alive until the store has
      // finished. The JSON is put together inside sendBuilt's function, not in the callback
      // itself.
      answer->sendBuilt([paths, result = std::move(result)] { return mirroredReply(paths, result); }, cost);
    });
  };
  return reply;
}

// Answers directly, without `later`, as it only reads. The viewer is passed to the store, so what
// the caller may see is decided there and not here.
Reply handleRevisions(const ServiceContext& context, const Caller& caller, std::string_view idText) {
  const auto id = parseMemoryId(idText);
  if (!id) return badMemoryId(idText);
  const RevisionsResult found = memoryRevisions(*context.store, *id, caller.viewer());
  if (!found.error.empty()) return storeFailure(found.error);
  ojson revisions = ojson::array();
  for (const auto& r : found.revisions) {
    // A revision without a project has "project": null, so each entry has the same members.
    revisions.push_back(ojson{{"id", r.id},
                              {"type", r.type},
                              {"project", r.project ? ojson(*r.project) : ojson(nullptr)},
                              {"tags", r.tags},
                              {"confidence", r.confidence},
                              {"updated_at", r.updatedAt},
                              {"replaced_at", r.replacedAt},
                              {"content", r.content}});
  }
  return jsonReply(200, ojson{{"success", true},
                              {"id", *id},
                              {"count", found.revisions.size()},
                              {"revisions", std::move(revisions)}});
}

// Like handleMirror, checks its input at once and leaves the write to `later`. A bad id is
// therefore answered without reaching the store.
Reply handleRestore(const ServiceContext& context, const Caller& caller, std::string_view idText) {
  const auto id = parseMemoryId(idText);
  if (!id) return badMemoryId(idText);
  Reply reply;
  // Captures the parsed number and not `idText`, which is only a view of text that may be gone
  // when this runs.
  reply.later = [store = context.store, id = *id, viewer = caller.viewer()](std::shared_ptr<LaterReply> answer) {
    restoreMemoryThen(*store, id, viewer, [id, answer](RestoreResult restored) {
      answer->sendBuilt(
          [id, restored = std::move(restored)] {
            // The conflict goes first because it is also an error: the general branch below would
            // answer it without the id of the memory in the way.
            if (restored.error.code == StoreCode::conflict) {
              return jsonReply(409, ojson{{"success", false},
                                          {"error", restored.error.message},
                                          {"conflict_id", restored.conflictId}});
            }
            if (!restored.error.empty()) return storeFailure(restored.error);
            return jsonReply(200, ojson{{"success", true}, {"id", id}, {"restored", restored.restored}});
          },
          LaterReply::Build::light);
    });
  };
  return reply;
}

}  // namespace service
