// The REST answers for mirrored files and the history of memories (paths under {base}):
//
//   POST /mirror                    files and the sections each holds now (store/mirror.h)
//   GET  /memories/{id}/revisions   the texts a memory held before, newest first
//   POST /memories/{id}/restore     a retired memory live again
//
// The body of a mirror, one JSON object (every member but "base", "types", "tags" and
// "confidence" required, no other member taken):
//
//   {"files": [{"server": "dunmere-agent", "kind": "memory", "project": "shop",
//               "path": "-home-ann-Code-shop/memory/checkout.md",
//               "tags": ["source:memory", "project:shop", "checkout"],
//               "base": "…digest the caller last got for the file, or \"\" for none…",
//               "sections": [{"heading": "Retries", "content": "Retries\n\nStripe retried …",
//                             "type": "bug", "types": ["bug", "decision"],
//                             "tags": ["source:memory", "project:shop", "checkout"], "confidence": 0.8}]}]}
//
// answered, once the transaction is committed, with what it did to each file:
//
//   {"success": true, "files": [{"path": "…", "digest": "…", "unchanged": false, "ids": [12, 13],
//                                "added": [13], "updated": [12], "adopted": [], "restored": [], "retired": [9],
//                                "merged": []}]}
//
// Failures as everywhere ({"success":false,"error":"…"}): 400 for a body that is no mirror or a
// file that cannot be mirrored (nothing is written; "file" names it, counting from 1), 409 for a
// file whose base is not the stored digest or whose mirror runs at that moment ("file", "path"
// and "current", the digest stored now, "" for none), 413 for a body over the limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/http/types.h"
#include "service/rest/handlers.h"
#include "service/store/mirror.h"

namespace service {

Reply handleMirror(const ServiceContext& context, const Caller& caller, std::string_view body);
Reply handleRevisions(const ServiceContext& context, const Caller& caller, std::string_view id);
Reply handleRestore(const ServiceContext& context, const Caller& caller, std::string_view id);

/// Reads a mirror's body into its files and the scope it asks its new memories to have ("scope":
/// "private", "shared" or "default"; unnamed: the caller's default); the error sentence (without
/// a full stop) when it is none.
std::string parseMirrorBody(std::string_view body, std::vector<MirrorFile>& files, ScopeRequest& scope);

}  // namespace service
