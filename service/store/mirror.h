// Mirrored files: a file on the user's machine (a memory file of Claude Code, a plan document, a
// CLAUDE.md file) is the truth for the memories that came from it. A mirror of a file hands the
// store the sections the file holds now, shaped as tolv-seed shapes them, and the store brings
// that file's memories in step in one transaction:
//
//   - a section is known by its heading and its place among the file's sections of the same
//     heading; one whose text is what its memory holds is left alone (a type drawn differently
//     for the same text is no change: the stored type stays);
//   - a section whose text changed updates its memory in place (same id; the old text is kept as
//     a revision, memoryRevisions);
//   - a new section is added, unless a live memory of the same server and project holds its text
//     already (one tolv-seed stored, say): that memory is adopted;
//   - a memory of the file that the file no longer holds is retired (kept with its revisions,
//     hidden from searches and listings, restorable, forgettable);
//   - memories tolv-seed stored from the same file (same server and project, every tag the
//     importer gives the file's sections, and no file of their own) are adopted by their text,
//     or else by their heading, or retired, so that an import followed by a mirror leaves one
//     live memory per section.
//
//   MirrorResult r = mirrorFiles(store, {file});          // committed when it returns
//   if (r.error.code == StoreCode::conflict) …             // r.currentDigest: what is stored now
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/store/store.h"

namespace service {

/// The kinds of mirrored file, as tolv-seed names its sources ("source:KIND" tags).
inline constexpr const char* kMirrorKinds[] = {"memory", "plans", "claude-md"};

/// Bounds of one mirror call.
inline constexpr std::size_t kMirrorFilesMax = 1000;      // files of one call
inline constexpr std::size_t kMirrorSectionsMax = 10000;  // sections of one file
inline constexpr std::size_t kMirrorPathBytes = 1024;     // a file's path below its root

/// One section of a mirrored file, as the importer shapes it.
struct MirrorSection {
  std::string heading;  // its heading text (the importer's section heading)
  std::string content;  // the memory's text: heading, an empty line, the text under it, cut to the limit
  std::string type;     // the type drawn for it
  // Every type its keywords can give (empty: `type` alone): when its text changes, a stored type
  // among them is kept.
  std::vector<std::string> types;
  std::vector<std::string> tags;
  double confidence = 0;
};

/// One file of a mirror: which file it is, and what it holds now.
struct MirrorFile {
  std::string server;   // the server its memories are stored for (tolv-seed's -server)
  std::string kind;     // one of kMirrorKinds
  std::string project;  // the project its memories are stored for
  std::string path;     // below its root: relative, "/"-separated, without "." or ".." elements
  // The tags the importer gives every section of the file: memories of the same server and
  // project holding every one of them (exactly these when none of them names the file) that no
  // mirrored file holds are the importer's memories of the file.
  std::vector<std::string> tags;
  // Set: the digest the caller last saw stored for the file ("" for a file never mirrored); the
  // mirror is refused (StoreCode::conflict) when the store holds another.
  std::optional<std::string> base;
  std::vector<MirrorSection> sections;  // in the file's order
  std::string author = {};              // who mirrors: the author of the memories it adds
  // The scope of the memories it adds (those it changes keep theirs). A mirror reaches the
  // shared memories and its author's own: another member's private memories are never changed,
  // adopted or retired by it.
  MemoryScope scope = MemoryScope::shared;
};

/// What a mirror did to one file.
struct MirrorFileResult {
  std::string digest;               // of the sections as they are now stored (the next call's base)
  bool unchanged = false;           // the stored digest was already this one: nothing was written
  std::vector<std::int64_t> ids;    // the live memory of each section, in order; 0 where another file's memory holds it
  std::vector<std::int64_t> added;  // new memories
  std::vector<std::int64_t> updated;   // changed in place, the old text kept as a revision
  std::vector<std::int64_t> adopted;   // stored before (by tolv-seed) with the section's text or heading
  std::vector<std::int64_t> restored;  // retired before, live again with the section's text
  std::vector<std::int64_t> retired;   // no longer in the file
  // Copies of a section's new text stored meanwhile by another program (tolv-seed run again
  // over the changed file): retired too, the section's own memory taking the text in place.
  std::vector<std::int64_t> merged;
  std::size_t masked = 0;  // credentials masked in the file's sections (the store's secret policy)
};

struct MirrorResult {
  std::vector<MirrorFileResult> files;  // one for each file, in order; empty when it failed
  // With StoreCode::conflict: the file whose base is not the stored digest, or whose mirror
  // another call runs at this moment, and the digest stored for it ("" for none).
  std::size_t conflictFile = 0;
  std::string currentDigest;
  StoreError error;  // empty on success; nothing was written otherwise
};

/// "" when `file` may be mirrored, else one sentence (without a full stop) saying why not:
/// a kind not of kMirrorKinds, a server, project, path, heading or tag holding a control
/// character, a path that is empty, absolute, climbs with "..", has "." or empty elements, is
/// not UTF-8 or is longer than kMirrorPathBytes, a section without text or of no memory type,
/// tags past their bounds, more than kMirrorSectionsMax sections.
std::string checkMirrorFile(const MirrorFile& file);

/// The digest of what a file's sections are as the store compares them: SHA-256 over each
/// section's heading and text (not its type), in hex.
std::string mirrorDigest(const std::vector<MirrorSection>& sections);

/// Brings the memories of each of `files` in step with it, all in one transaction (see the top
/// of this file). Refused as a whole, nothing written, when a file fails checkMirrorFile
/// (badInput), when there are more than kMirrorFilesMax, when a section holds a credential and
/// the store refuses them (badInput; else they are masked, as on every write), when a base is not
/// the stored digest, or when another mirror of one of the files runs at that moment (conflict).
/// The digest is of the sections as stored, credentials masked.
MirrorResult mirrorFiles(Store& store, std::vector<MirrorFile> files);

/// `mirrorFiles` answered as updateMemoryThen is: on SQLite queued for the writer thread, `done`
/// called once the commit is on disk, on the writer thread; PostgreSQL runs it here.
void mirrorFilesThen(Store& store, std::vector<MirrorFile> files, std::function<void(MirrorResult)> done);

}  // namespace service
