// Transcript tests: a file of the lines a peer sends and the lines it expects back,
// played against any subject that serves one end of an in-memory transport pair.
//
// Format (tests/transcripts/<name>.jsonl): one JSON object per line, one step each,
// played in order. Blank lines are skipped.
//   {"send": <envelope>}        the peer sends the envelope as compact JSON
//   {"send_text": "<text>"}     the peer sends the text exactly (malformed lines)
//   {"expect": <envelope>}      the next line back must match the envelope: the same
//                               keys in the same order and equal values, except for
//                               the placeholders below
//   {"expect_any": [<envelope>, ...]}
//                               the next lines back, as many as listed, match the
//                               listed envelopes in any order (lines that race)
//   {"comment": "<text>"}       nothing; says what the next steps show
// A step may also name the client it is for, "client": N (1 when left out): several
// clients each have a connection of their own (PlayClientsTranscript).
// Placeholders, as JSON strings inside an expected envelope:
//   "<id>", "<id:NAME>"         any value; it is captured (under NAME, or as "<id>")
//   "<time>"                    any number, or any text (a formatted time)
// In a sent envelope a string "<id>" or "<id:NAME>" is replaced by the captured value;
// in send_text the placeholder text is replaced by the captured value's JSON text.
//
// When the steps are done the peer closes its end; the subject must then return, and
// any line it sent that no step expected is a failure.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/memory_transport.hpp"
#include "rpc/transport.hpp"

namespace quorvane::test {

// Serves `end` (typically: runs its loop) until its input ends, and returns only once
// everything it started has finished.
using TranscriptSubject = std::function<void(rpc::Transport& end)>;

// Plays the transcript `text` against `subject`; `wait` bounds the wait for each
// expected line. Returns the failures, each naming its line; empty when all matched.
std::vector<std::string> PlayTranscript(std::string_view text, const TranscriptSubject& subject,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10));

// Serves one end per client (client N is ends[N-1]) until every input ends.
using ClientsSubject = std::function<void(const std::vector<rpc::MemoryTransport*>& ends)>;
// The same with as many clients as the transcript names.
std::vector<std::string> PlayClientsTranscript(std::string_view text, const ClientsSubject& subject,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10));
std::vector<std::string> PlayClientsTranscriptFile(const std::string& name, const ClientsSubject& subject);

// The names (without ".jsonl") of the files in tests/transcripts that start with
// `prefix`, sorted.
std::vector<std::string> TranscriptFiles(std::string_view prefix);

// Plays tests/transcripts/<name>.jsonl.
std::vector<std::string> PlayTranscriptFile(const std::string& name, const TranscriptSubject& subject);

}  // namespace quorvane::test
