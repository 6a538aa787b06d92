// Claude Code's hooks: `tolv hook EVENT` reads the event's JSON on standard input and answers
// within its deadline.
//
//   SessionStart       a brief of the project: its conventions and architecture first, then its
//                      newest decisions and bugs, within Config::briefChars
//   UserPromptSubmit   the memories a recall on the prompt finds above the relevance floor, at
//                      most Config::recallCount within Config::recallChars; nothing for a prompt
//                      about something else
//   PreCompact, Stop, SessionEnd
//                      the project's files mirrored into the memories (Stop: the memory folder
//                      and the files mirrored before; the others look for plan documents and
//                      CLAUDE.md files too)
//
// Only the first two answer anything: {"hookSpecificOutput": {"hookEventName": EVENT,
// "additionalContext": TEXT}}. A hook never fails the session: whatever goes wrong (the service
// away, a wrong key, bad input, a database that cannot be opened, the deadline) ends it with
// status 0, nothing answered, and one line in Config::stateDir/hooks.log.
#pragma once

#include <string>

#include "cmd/tolv/config.h"
#include "cmd/tolv/memories.h"

namespace tolv {

/// What a hook came to.
struct HookOutcome {
  std::string context;  // what the assistant is given; empty: nothing
  std::string failure;  // one line for the log; empty: none
};

/// Runs the hook `event` on its input `input` (the event's JSON).
HookOutcome runHook(const std::string& event, const std::string& input, const Config& config, Deadline deadline);

/// The hook's answer on standard output for `context` (empty when there is nothing to say).
std::string hookAnswer(const std::string& event, const std::string& context);

/// Appends "TIME EVENT: MESSAGE" to the hooks' log (kept below 256 KiB: the older half is
/// dropped into hooks.log.1).
void logHookFailure(const Config& config, const std::string& event, const std::string& message);

/// The SessionStart brief of `project` (exposed for the benchmarks and tests).
std::string projectBrief(Memories& memories, const std::string& project, std::size_t budget, std::string& error);

/// The UserPromptSubmit context of `prompt`.
std::string promptContext(Memories& memories, const Config& config, const std::string& prompt, std::string& error);

}  // namespace tolv
