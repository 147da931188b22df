// The shadow auditor's requests on a loopback model service: recognised by their system
// prompt and answered with a verdict before the server's queue, so a test scripts only
// the conversation it is about.
//
//   test::HttpServer model;
//   test::AnswerAudits(model);                  // every audit answers "APPROVED"
//   test::AnswerAudits(model, {"INCOMPLETE: tests are missing", "COMPLETED"});  // in turn
//   auto audits = model.Intercepted();          // what was audited
#pragma once

#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace quorvane::test {

// True for a request of the shadow auditor (action, completion or plan review).
bool IsAuditRequest(const HttpRequest& r);

// Answers audit requests with the verdicts in turn, the last one repeated ("APPROVED"
// and "COMPLETED" when none are given: an action audit and a completion audit both
// approve). The answer is in the request's wire: Messages, Responses, Gemini (streamed,
// as that client reads it) or chat completions.
void AnswerAudits(HttpServer& server, std::vector<std::string> verdicts = {});

}  // namespace quorvane::test
