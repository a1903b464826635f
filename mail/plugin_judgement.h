// Whether the plug-in's run over a message did its work, judged from what the host holds after
// the run: the result of each call, the failure reports captured during the message, the
// verdict its own statuses call for, and the Subject the plug-in left.
//
// The plug-in reports a failure and goes on; a report alone does not make a run fail (every
// rewrite of an existing subject reports the refused insertion before it overwrites). A run
// fails when a call threw or returned other than 100, or when it reported any failure and its
// result is not the one the statuses call for: for a verdict, ParametersChanged set and the
// Subject exactly TaggedSubject(verdict, the old subject as the tree held it); for none,
// ParametersChanged not set. Every form that runs the plug-in (the pipe filter, the batch, the
// milter, a daemon) takes a failed run for a failure of its own: the message stays as it was.
#pragma once

#include <optional>
#include <string>

#include "mail/pipeline.h"

namespace qvmail {

// The Subject the plug-in's run should leave, given the statuses and the old subject of
// `outcome`: TaggedSubject(called_for, the old subject as the tree held it, empty when the
// message has none); nothing when called_for is kNone.
std::optional<std::string> ExpectedSubject(const MessageOutcome& outcome);

// Nothing when the run of `outcome` (its results, events.failures, called_for, old_subject and
// new_subject, as ProcessMessage fills them) did its work; otherwise why not, in one line that
// names no text of the message.
std::optional<std::string> JudgePluginRun(const MessageOutcome& outcome);

}  // namespace qvmail
