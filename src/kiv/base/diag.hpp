// Diagnostic lines on stderr: one whole line per call, never interleaved with another thread's line, and never
// waiting on stderr: a pipe or terminal nobody drains costs a caller nothing. A line stderr takes nothing of is
// counted, and the next line it takes says how many were not shown (" (N more not shown)").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kiv {

void diag_line(std::string_view line);

// Whether a line about `subject` (a file, a session) may be said now: at most once a second per subject, so a
// failure that repeats is seen without flooding. Subjects quiet for a second are forgotten once many are kept.
bool diag_due(std::string_view subject, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// diag_line when diag_due(subject).
void diag_line_limited(std::string_view subject, std::string_view line);

// Escapes control characters (and backslash) so text from peers cannot forge or split a diagnostic line.
std::string escape_control(std::string_view text);

// Text in double quotes with quotes, backslashes and control characters escaped ("\n", "\0", "\u{1b}"), the
// form reader messages and failure reports quote found text in.
std::string debug_quote(std::string_view text);

// The first 8 characters of an id followed by an ellipsis, as diagnostics quote node and machine ids.
std::string short_id(std::string_view id);

// Whether KIV_WEDGE_TRACE was present when first asked (read once per process).
bool wedge_trace_enabled();

}  // namespace kiv
