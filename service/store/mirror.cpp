// Mirrored files: the checks of a file, its digest, and the decisions of a mirror, the same on
// both stores (each runs them inside a transaction of its own through MirrorTransaction).
#include "service/store/mirror.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <unordered_map>

#include "service/core/remember_request.h"
#include "service/core/text.h"
#include "service/store/backend.h"
#include "service/store/mirror_run.h"
#include "service/store/stats.h"

namespace service {

namespace {

// Checks files to mirror and brings the stored memories in line with their sections.
// mirrorFilesThen refuses bad or repeated files, passes each text through the secret policy and
// hands the files to the backend. runMirror locks the files, compares bases and digests, and sends
// each file through a FileMirror, which matches held memories to sections, places the sections and
// retires what is left over. The first error ends a run, and nothing here undoes earlier writes:
// that is left to the transaction around it.
std::string checkPath(const std::string& path) {
  if (path.empty()) return "\"path\" is empty";
  if (path.size() > kMirrorPathBytes) {
    return "\"path\" must be at most " + std::to_string(kMirrorPathBytes) + " bytes long";
  }
  if (hasControlCharacter(path)) return "\"path\" must not hold control characters";
  if (!isUtf8(path)) return "\"path\" must be UTF-8";
  if (path.front() == '/') return "\"path\" must be below its root, not absolute";
  // Whole elements between slashes are compared: "a/../b" is refused at its second element, while
  // "..a" passes. A trailing slash is refused too, since "a/" ends in an empty element.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string element = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (element == "..") return "\"path\" must not climb out of its root (\"..\")";
    if (element.empty() || element == ".") return "\"path\" must not have empty or \".\" elements";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string checkWord(const std::string& value, const char* name) {
  if (value.empty()) return std::string("\"") + name + "\" is empty";
  if (hasControlCharacter(value)) return std::string("\"") + name + "\" must not hold control characters";
  if (!isUtf8(value)) return std::string("\"") + name + "\" must be UTF-8";
  return {};
}

// `where` leads the message: empty for the file's own tags, "section 3: " for those of the third
// section.
std::string checkTags(const std::vector<std::string>& tags, const std::string& where) {
  for (const auto& tag : tags) {
    if (hasControlCharacter(tag)) return where + "\"tags\" must not hold control characters";
  }
  if (auto bound = checkTagBounds(tags); !bound.empty()) return where + "\"tags\" " + bound;
  return {};
}

// True when a tag of `tags` names the file itself (tolv-seed's file-name tag), not only its
// source and project.
bool namesFile(const std::vector<std::string>& tags) {
  // An empty list gives false, like one holding only "source:" and "project:" tags; run passes the
  // negated answer on to unheld.
  return std::any_of(tags.begin(), tags.end(),
                     [](const std::string& t) { return !t.starts_with("source:") && !t.starts_with("project:"); });
}

// Without a newline, find gives npos and the whole content counts as the line.
std::string firstLine(const std::string& content) { return content.substr(0, content.find('\n')); }

// The type a changed section's memory keeps: the stored one when the section's keywords can give
// it, else the one drawn.
std::string typeFor(const MirrorSection& section, const std::string& stored) {
  // With types {a, b}, a stored b is kept even when a was drawn. With no types listed only the
  // drawn type is possible, so the result is section.type either way.
  const bool possible = section.types.empty()
                            ? stored == section.type
                            : std::find(section.types.begin(), section.types.end(), stored) != section.types.end();
  return possible ? stored : section.type;
}

// The work of one file, as runMirror goes through it.
class FileMirror {
 public:
  // The file and the time are kept by reference and must outlive this object. It serves one run or
  // idsOnly, since the matching state builds up and is not reset.
  FileMirror(MirrorTransaction& tx, const MirrorFile& file, std::int64_t fileId, const std::string& now)
      : tx_(tx), file_(file), fileId_(fileId), now_(now) {}

  // The order matters: held memories are matched first, then the sections are placed in file
  // order, and leftovers are retired last, because a later section may still take back a memory
  // already listed for retirement.
  StoreError run(MirrorFileResult& out) {
    out.ids.assign(file_.sections.size(), 0);
    ordinals_.resize(file_.sections.size());
    std::map<std::string, int> seen;
    // Numbers the sections within their heading: headings A, B, A get the ordinals 0, 0, 1.
    // Heading and ordinal together are the place that hold records.
    for (std::size_t i = 0; i < file_.sections.size(); ++i) ordinals_[i] = seen[file_.sections[i].heading]++;
    if (fileId_ != 0) {
      if (auto error = tx_.heldBy(fileId_, viewer(), held_); !error.empty()) return error;
    }
    matchHeld();
    if (auto error = tx_.unheld(file_.server, file_.project, file_.tags, !namesFile(file_.tags), viewer(), importer_);
        !error.empty()) {
      return error;
    }
    importerUsed_.assign(importer_.size(), false);
    for (std::size_t i = 0; i < file_.sections.size(); ++i) {
      if (auto error = place(i, out); !error.empty()) return error;
    }
    for (MirrorHeld* h : toRetire_) {
      // A null entry is a memory that add gave to a section after it had been listed here.
      if (h == nullptr) continue;
      if (auto error = tx_.retire(h->id, now_); !error.empty()) return error;
      out.retired.push_back(h->id);
    }
    for (std::size_t k = 0; k < importer_.size(); ++k) {
      // A used entry either belongs to a section now or was already retired by change, so it must
      // not be retired here.
      if (importerUsed_[k]) continue;
      if (auto error = tx_.retire(importer_[k].id, now_); !error.empty()) return error;
      out.retired.push_back(importer_[k].id);
    }
    return {};
  }

  // The ids of the sections of a file whose digest is unchanged, without writing.
  StoreError idsOnly(MirrorFileResult& out) {
    // Uses the same matching as run but stops before placing, so the list of memories to retire
    // that matchHeld fills is left unused.
    out.ids.assign(file_.sections.size(), 0);
    ordinals_.resize(file_.sections.size());
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < file_.sections.size(); ++i) ordinals_[i] = seen[file_.sections[i].heading]++;
    if (auto error = tx_.heldBy(fileId_, viewer(), held_); !error.empty()) return error;
    matchHeld();
    for (std::size_t i = 0; i < file_.sections.size(); ++i) {
      if (assigned_[i] != nullptr) out.ids[i] = assigned_[i]->id;
    }
    return {};
  }

 private:
  // Who mirrors: the memories it reaches are the shared ones and its own.
  Viewer viewer() const { return Viewer::of(file_.author.empty() ? std::string(kOwnerAuthor) : file_.author); }

  // A memory of the file's server and project holding `content`, of `scope` by `author`: what
  // findLive compares.
  Memory probe(const std::string& content, MemoryScope scope, const std::string& author) const {
    Memory m;
    m.server = file_.server;
    m.project = file_.project;
    m.content = content;
    m.scope = scope;
    m.author = author;
    return m;
  }

  // Each section of a heading takes the live memory of the file under that heading with its
  // text, then the remaining ones in their order take the remaining memories in theirs (whose
  // text changes); memories left over are retired.
  void matchHeld() {
    // Example under one heading: memories "a" (ordinal 0) and "b" (ordinal 1) meet sections "b"
    // and "c". The first section takes the memory "b" by its text, then the second takes the
    // memory "a", whose text place changes to "c".
    assigned_.assign(file_.sections.size(), nullptr);
    std::map<std::string, std::vector<MirrorHeld*>> byHeading;
    for (auto& h : held_) {
      if (!h.retired) byHeading[h.heading].push_back(&h);
    }
    for (auto& [heading, list] : byHeading) {
      // The id breaks ties between equal ordinals, so the pairing by order does not depend on the
      // order in which the rows were read.
      std::sort(list.begin(), list.end(), [](const MirrorHeld* a, const MirrorHeld* b) {
        return a->ordinal != b->ordinal ? a->ordinal < b->ordinal : a->id < b->id;
      });
    }
    std::map<std::string, std::vector<std::size_t>> sectionsByHeading;
    for (std::size_t i = 0; i < file_.sections.size(); ++i) sectionsByHeading[file_.sections[i].heading].push_back(i);
    for (auto& [heading, list] : byHeading) {
      // A heading that is gone from the file gives an empty list here, so all its memories end up
      // in toRetire_. A heading without live memories is not visited at all, and its sections stay
      // unassigned.
      std::vector<std::size_t> open = sectionsByHeading[heading];
      std::vector<MirrorHeld*> free = list;
      // Exact texts are settled for the whole heading before any pairing by order; otherwise a
      // section inserted at the top would shift each memory after it onto another text.
      for (std::size_t& i : open) {
        const auto same = std::find_if(free.begin(), free.end(), [&](const MirrorHeld* h) {
          return h->memory.content == file_.sections[i].content;
        });
        if (same == free.end()) continue;
        assigned_[i] = *same;
        // Recorded so that another section with this text shares the memory instead of taking or
        // adding a second one.
        texts_[file_.sections[i].content] = (*same)->id;
        free.erase(same);
        // `i` refers to the slot in `open`, so this makes the second pass skip the section.
        i = kTaken;
      }
      std::size_t k = 0;
      for (const std::size_t i : open) {
        if (i == kTaken) continue;
        // A text the file holds twice is one memory: the second section shares the first's.
        if (texts_.count(file_.sections[i].content) > 0) continue;
        // No memories remain for this heading; the sections after this one stay unassigned and go
        // through add.
        if (k >= free.size()) break;
        assigned_[i] = free[k++];
      }
      // Goes on from where the pairing stopped: with three free memories and one open section, the
      // last two are listed for retirement.
      for (; k < free.size(); ++k) toRetire_.push_back(free[k]);
    }
  }

  StoreError place(std::size_t i, MirrorFileResult& out) {
    // texts_ knows the exact matches from matchHeld and the texts placed so far. Comparing ids
    // lets the section that owns the recorded memory go on to keep, while another section with the
    // same text shares it and gives up its own.
    const MirrorSection& section = file_.sections[i];
    // A text the file holds twice is one memory: a later section shares the first one's.
    if (const auto same = texts_.find(section.content);
        same != texts_.end() && (assigned_[i] == nullptr || assigned_[i]->id != same->second)) {
      out.ids[i] = same->second;
      if (assigned_[i] != nullptr) toRetire_.push_back(assigned_[i]);
      return {};
    }
    if (MirrorHeld* h = assigned_[i]) {
      if (h->memory.content == section.content) {
        out.ids[i] = h->id;
        return keep(*h, i, section);
      }
      return change(*h, i, section, out);
    }
    return add(i, section, out);
  }

  // The memory `h` takes the section's text in place: its type when the text's keywords can give
  // it, its tags with the section's, the section's confidence.
  StoreError takeText(const MirrorHeld& h, const MirrorSection& section) {
    // Starting from the stored memory keeps what is not set below, such as its author and scope,
    // even where the file's differ.
    Memory changed = h.memory;
    changed.content = section.content;
    changed.type = typeFor(section, h.memory.type);
    const auto tags = mergedTags(h.memory.tags, section.tags);
    // Tags past their bounds fail the whole mirror rather than being cut; the error travels up
    // through run to runMirror.
    if (!tags) return {StoreCode::failed, "the merged tags of memory " + std::to_string(h.id) + " pass their bounds"};
    changed.tags = *tags;
    changed.confidence = section.confidence;
    return tx_.replace(h, changed, now_);
  }

  // A memory whose text is the section's: its new tags and its place.
  StoreError keep(MirrorHeld& h, std::size_t i, const MirrorSection& section) {
    if (auto error = addTags(h.id, h.memory.tags, section.tags); !error.empty()) return error;
    // The place is written only when it moved, for example from ordinal 1 to 0 after an earlier
    // section of the heading was removed.
    if (h.heading != section.heading || h.ordinal != ordinals_[i]) {
      return tx_.hold(h.id, fileId_, section.heading, ordinals_[i]);
    }
    return {};
  }

  StoreError addTags(std::int64_t id, const std::vector<std::string>& stored, const std::vector<std::string>& added) {
    const auto merged = mergedTags(stored, added);
    if (!merged) return {StoreCode::failed, "the merged tags of memory " + std::to_string(id) + " pass their bounds"};
    // Merging only appends, so an equal list means that the section brought no new tag and no
    // write is needed.
    if (*merged == stored) return {};
    return tx_.setTags(id, *merged);
  }

  // The memory `h` of the section takes its new text in place.
  StoreError change(MirrorHeld& h, std::size_t i, const MirrorSection& section, MirrorFileResult& out) {
    std::optional<MirrorFound> found;
    // The search uses the memory's own scope and author, not the file's, because takeText keeps
    // them: it asks whether the memory as it will be would equal another one.
    if (auto error = tx_.findLive(probe(section.content, h.memory.scope, h.memory.author), found); !error.empty())
      return error;
    if (found && found->id != h.id) {
      if (found->fileId != 0) {
        // A mirrored file holds this text already: that memory stays its, and this one goes.
        out.ids[i] = found->fileId == fileId_ ? found->id : 0;
        toRetire_.push_back(&h);
        return {};
      }
      // One tolv-seed stored with the new text: this memory takes the text, that one retires.
      if (auto error = tx_.retire(found->id, now_); !error.empty()) return error;
      // Keeps the last loop of run from retiring this memory a second time.
      markImporterUsed(found->id);
      out.merged.push_back(found->id);
    }
    // Comes after the retirement above, so that the two memories are not both live with the same
    // text.
    if (auto error = takeText(h, section); !error.empty()) return error;
    // From here on a later section with this text shares the memory through place.
    texts_[section.content] = h.id;
    out.ids[i] = h.id;
    out.updated.push_back(h.id);
    if (h.heading != section.heading || h.ordinal != ordinals_[i]) {
      return tx_.hold(h.id, fileId_, section.heading, ordinals_[i]);
    }
    return {};
  }

  // A section without a memory of the file: an equal memory adopted, a retired one of the file
  // restored, one of tolv-seed's with its heading taken, or a new one.
  StoreError add(std::size_t i, const MirrorSection& section, MirrorFileResult& out) {
    std::optional<MirrorFound> found;
    if (auto error = tx_.findLive(probe(section.content, file_.scope, file_.author), found); !error.empty())
      return error;
    // The holder decides: another file's memory leaves the section with id 0 and no error, this
    // file's own moves to the new place, and one held by no file is adopted.
    if (found) {
      if (found->fileId != 0 && found->fileId != fileId_) return {};  // another file's: left to it
      if (found->fileId == fileId_) {
        // The file's own, about to be retired from another place: it moves here instead.
        for (MirrorHeld*& h : toRetire_) {
          // Without this, run would retire the memory that the section is taking here.
          if (h != nullptr && h->id == found->id) h = nullptr;
        }
      } else {
        markImporterUsed(found->id);
        out.adopted.push_back(found->id);
      }
      if (auto error = addTags(found->id, found->tags, section.tags); !error.empty()) return error;
      if (auto error = tx_.hold(found->id, fileId_, section.heading, ordinals_[i]); !error.empty()) return error;
      texts_[section.content] = found->id;
      out.ids[i] = found->id;
      return {};
    }
    // Reached only when findLive gave nothing. held_ also carries the file's retired memories,
    // which matchHeld passes over; one with exactly this text comes back under its old id.
    for (auto& h : held_) {
      if (!h.retired || h.memory.content != section.content) continue;
      if (auto error = tx_.restore(h.id, now_); !error.empty()) return error;
      // Keeps held_ in step with the store, so that the memory is not taken for a retired one
      // again.
      h.retired = false;
      if (auto error = addTags(h.id, h.memory.tags, section.tags); !error.empty()) return error;
      if (auto error = tx_.hold(h.id, fileId_, section.heading, ordinals_[i]); !error.empty()) return error;
      texts_[section.content] = h.id;
      out.ids[i] = h.id;
      out.restored.push_back(h.id);
      return {};
    }
    // Compares the first line of the content, not section.heading: an unused memory "Build\nold"
    // is taken for the section text "Build\nnew". The first such entry of importer_ wins.
    const std::string heading = firstLine(section.content);
    for (std::size_t k = 0; k < importer_.size(); ++k) {
      if (importerUsed_[k] || firstLine(importer_[k].memory.content) != heading) continue;
      // Set before the writes, so that neither a later section nor the last loop of run takes the
      // same entry.
      importerUsed_[k] = true;
      MirrorHeld& h = importer_[k];
      if (auto error = takeText(h, section); !error.empty()) return error;
      if (auto error = tx_.hold(h.id, fileId_, section.heading, ordinals_[i]); !error.empty()) return error;
      texts_[section.content] = h.id;
      out.ids[i] = h.id;
      // Listed as adopted and as updated, since both its holder and its text change.
      out.adopted.push_back(h.id);
      out.updated.push_back(h.id);
      return {};
    }
    // The last resort. Unlike a memory that is changed in place, a new one takes the file's author
    // and scope.
    Memory m;
    m.server = file_.server;
    m.type = section.type;
    m.content = section.content;
    m.tags = section.tags;
    m.project = file_.project;
    m.confidence = section.confidence;
    m.author = file_.author;
    m.scope = file_.scope;
    std::int64_t id = 0;
    // Must come before hold, which needs the id that insert fills in.
    if (auto error = tx_.insert(m, now_, id); !error.empty()) return error;
    if (auto error = tx_.hold(id, fileId_, section.heading, ordinals_[i]); !error.empty()) return error;
    texts_[section.content] = id;
    out.ids[i] = id;
    out.added.push_back(id);
    return {};
  }

  // The memory found need not be among importer_; then no flag changes.
  void markImporterUsed(std::int64_t id) {
    for (std::size_t k = 0; k < importer_.size(); ++k) {
      if (importer_[k].id == id) importerUsed_[k] = true;
    }
  }

  // The largest std::size_t, which no section index reaches, as checkMirrorFile bounds the number
  // of sections.
  static constexpr std::size_t kTaken = static_cast<std::size_t>(-1);

  MirrorTransaction& tx_;
  const MirrorFile& file_;
  const std::int64_t fileId_;
  const std::string& now_;
  // By section: its position among the sections of the same heading, from 0.
  std::vector<int> ordinals_;
  // assigned_ and toRetire_ point into this vector, so it must not grow or be reordered once
  // matchHeld has run.
  std::vector<MirrorHeld> held_;
  std::vector<MirrorHeld*> assigned_;  // by section
  std::vector<MirrorHeld*> toRetire_;  // null: taken back
  std::vector<MirrorHeld> importer_;
  // Runs parallel to importer_: entry k tells whether a section has used importer_[k] or change
  // has retired it.
  std::vector<bool> importerUsed_;
  std::unordered_map<std::string, std::int64_t> texts_;  // text -> the memory that holds it now
};

std::string identityKey(const MirrorFile& file) {
  std::string key;
  for (const std::string* part : {&file.server, &file.kind, &file.project, &file.path}) {
    // Each part carries its length, so that different splits cannot give one key: "ab" and "c"
    // become "2:ab1:c", while "a" and "bc" become "1:a2:bc".
    key += std::to_string(part->size()) + ":" + *part;
  }
  return key;
}

}  // namespace

// Stored tags keep their order and new ones follow in theirs: {a, b} with {b, c} gives {a, b, c}.
// The bounds are checked on the merged list, so two lists that each pass can still give nullopt.
std::optional<std::vector<std::string>> mergedTags(const std::vector<std::string>& stored,
                                                   const std::vector<std::string>& added) {
  std::vector<std::string> tags = stored;
  std::set<std::string> seen(stored.begin(), stored.end());
  for (const auto& tag : added) {
    if (seen.insert(tag).second) tags.push_back(tag);
  }
  if (!checkTagBounds(tags).empty()) return std::nullopt;
  return tags;
}

// Returns the first failure found, or an empty string when the file passes. Sections are numbered
// from 1 in the messages.
std::string checkMirrorFile(const MirrorFile& file) {
  if (auto error = checkWord(file.server, "server"); !error.empty()) return error;
  if (std::none_of(std::begin(kMirrorKinds), std::end(kMirrorKinds),
                   [&](const char* kind) { return file.kind == kind; })) {
    return "\"kind\" must be one of memory, plans, claude-md";
  }
  if (auto error = checkWord(file.project, "project"); !error.empty()) return error;
  if (auto error = checkPath(file.path); !error.empty()) return error;
  if (auto error = checkTags(file.tags, ""); !error.empty()) return error;
  // Only the length is checked here; whether the base matches is decided by runMirror once the
  // file is locked.
  if (file.base && file.base->size() > 128) return "\"base\" is no digest";
  if (file.sections.size() > kMirrorSectionsMax) {
    return "a file holds at most " + std::to_string(kMirrorSectionsMax) + " sections";
  }
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    const MirrorSection& s = file.sections[i];
    const std::string where = "section " + std::to_string(i + 1) + ": ";
    // The explicit length 3 is needed for the NUL to be part of the set; without it the string
    // would end before the NUL.
    if (s.heading.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
      return where + "\"heading\" must be one line";
    }
    if (!isUtf8(s.heading) || !isUtf8(s.content)) return where + "the text must be UTF-8";
    if (s.content.empty()) return where + "\"content\" is empty";
    if (s.content.find('\0') != std::string::npos) return where + "\"content\" must not hold NUL";
    if (!isMemoryType(s.type)) return where + "\"type\" must be one of " + memoryTypeList();
    for (const auto& t : s.types) {
      if (!isMemoryType(t)) return where + "\"types\" must be memory types";
    }
    if (auto error = checkTags(s.tags, where); !error.empty()) return error;
    // Written as a negated range so that NaN is refused too: its comparisons are all false, which
    // "< 0 || > 1" would let through.
    if (!(s.confidence >= 0 && s.confidence <= 1)) return where + "\"confidence\" must be a number from 0 to 1";
  }
  return {};
}

// Covers headings and contents in their order, each with its length: heading "A" with content "xy"
// adds "1:A2:xy". Tags, types and confidence are not part of it, so a change in those alone leaves
// the digest the same and runMirror treats the file as unchanged.
std::string mirrorDigest(const std::vector<MirrorSection>& sections) {
  std::string data;
  for (const auto& s : sections) {
    data += std::to_string(s.heading.size()) + ":" + s.heading + std::to_string(s.content.size()) + ":" + s.content;
  }
  return memberKeyHash(data);
}

MirrorResult runMirror(MirrorTransaction& tx, const std::vector<MirrorFile>& files, const std::string& now) {
  MirrorResult result;
  std::vector<std::int64_t> fileIds(files.size(), 0);
  std::vector<std::string> digests(files.size());
  // Every file is held and its base checked before anything is written.
  for (std::size_t i = 0; i < files.size(); ++i) {
    StoreError error = tx.lockFile(files[i], fileIds[i], digests[i]);
    // A file without a base skips this test. On a mismatch the result carries the file's index and
    // the digest lockFile gave, so the caller learns what is stored now.
    if (error.empty() && files[i].base && *files[i].base != digests[i]) {
      error = {StoreCode::conflict, "the file " + files[i].path + " was mirrored by another since its base " +
                                        (files[i].base->empty() ? "(none)" : files[i].base->substr(0, 12))};
    }
    if (!error.empty()) {
      result.error = std::move(error);
      result.conflictFile = i;
      result.currentDigest = digests[i];
      return result;
    }
  }
  result.files.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    MirrorFileResult& out = result.files[i];
    // mirrorFilesThen has masked the contents by this point, so the digest stands for the texts as
    // they are stored, not as they were sent.
    out.digest = mirrorDigest(files[i].sections);
    StoreError error;
    // Both are needed: a file with id 0 goes through saveFile even if the digests agree.
    if (fileIds[i] != 0 && out.digest == digests[i]) {
      out.unchanged = true;
      error = FileMirror(tx, files[i], fileIds[i], now).idsOnly(out);
    } else {
      // Saved before its sections are placed, because hold needs the file's id.
      error = tx.saveFile(files[i], out.digest, now, fileIds[i]);
      if (error.empty()) error = FileMirror(tx, files[i], fileIds[i], now).run(out);
    }
    if (!error.empty()) {
      // Drops the results of files already done, so that an error does not come with ids from an
      // unfinished mirror.
      result.files.clear();
      result.error = std::move(error);
      return result;
    }
  }
  return result;
}

MirrorResult mirrorFiles(Store& store, std::vector<MirrorFile> files) {
  std::promise<MirrorResult> promise;
  std::future<MirrorResult> future = promise.get_future();
  // The callback may refer to the local promise because get below waits until it has been set.
  // This must not be called on a thread that is itself needed to run the callback, or it would
  // wait for itself.
  mirrorFilesThen(store, std::move(files), [&promise](MirrorResult r) { promise.set_value(std::move(r)); });
  return future.get();
}

// A refusal calls `done` on this thread before the function returns. Otherwise the files go to the
// backend, and its answer passes through the lambda below.
void mirrorFilesThen(Store& store, std::vector<MirrorFile> files, std::function<void(MirrorResult)> done) {
  MirrorResult refused;
  if (files.size() > kMirrorFilesMax) {
    refused.error = {StoreCode::badInput, "a mirror holds at most " + std::to_string(kMirrorFilesMax) + " files"};
  }
  std::set<std::string> identities;
  for (std::size_t i = 0; refused.error.empty() && i < files.size(); ++i) {
    if (auto error = checkMirrorFile(files[i]); !error.empty()) {
      refused.error = {StoreCode::badInput, "file " + std::to_string(i + 1) + ": " + error};
      refused.conflictFile = i;
    } else if (!identities.insert(identityKey(files[i])).second) {
      refused.error = {StoreCode::badInput, "file " + std::to_string(i + 1) + ": the same file is given twice"};
      refused.conflictFile = i;
    }
  }
  // Comes after the input checks, so bad input is reported even for a closed store, and before the
  // backend is used below.
  if (refused.error.empty() && store.backend == nullptr) refused.error = storeNotOpen();
  // A section's text goes the way of every write's: credentials masked, or the mirror refused
  // whole (the store's secret policy).
  std::vector<std::size_t> masked(files.size(), 0);
  for (std::size_t i = 0; refused.error.empty() && i < files.size(); ++i) {
    for (std::size_t k = 0; k < files[i].sections.size(); ++k) {
      std::vector<SecretFinding> found;
      if (StoreError error = keepSecretsOut(store, files[i].sections[k].content, found); !error.empty()) {
        refused.error = {error.code, "file " + std::to_string(i + 1) + ": section " + std::to_string(k + 1) + ": " +
                                         error.message};
        refused.conflictFile = i;
        // Leaves only the loop over the sections; the outer loop then ends by its own condition,
        // as the error is set.
        break;
      }
      masked[i] += found.size();
    }
  }
  if (!refused.error.empty()) {
    done(std::move(refused));
    return;
  }
  store.backend->mirrorThen(std::move(files), [&store, masked = std::move(masked), done = std::move(done)](MirrorResult r) {
    // The refusals above have returned by now, so this counts only mirrors that were handed to the
    // backend. `store` is held by reference and must outlive the call.
    noteWrite(store, WriteKind::mirror, r.error);
    // The results are in the order of the files given, so the index pairs them with their counts;
    // after an error from runMirror there are none to fill.
    for (std::size_t i = 0; i < r.files.size() && i < masked.size(); ++i) r.files[i].masked = masked[i];
    done(std::move(r));
  });
}

}  // namespace service
