// The small rules that correct what the model sends to the computer-use host
// and what it reads back: element-token clean-up, scroll defaults, host
// texts made into JSON objects, unlabeled table cells relabelled, the policy
// answer, the fixed sleep of the agent-local wait, and the steering texts
// added to the host's tool descriptions and schemas when they are listed.
//
// Pure functions (the sleep suspends only its caller); safe from any thread.
// The two patterns are compiled once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "computer_use/host_connection.h"
#include "runtime/task.h"

namespace computer_use {

inline constexpr std::string_view kDefaultPolicyRefusal = "Nivra blocked this action.";

// Sleeps `seconds` with `sleep`, then {"success":true,"waited_seconds":...,
// "mode":"duration","note":...}.
runtime::Task<std::string> run_duration_wait(double seconds, std::string note, HostSleep sleep);

// Fills a missing or blank "by" with "page" and a missing or null "amount" with 5.
base::Json apply_scroll_defaults(base::Json arguments);

// Trimmed text of the shape sXXXXXXXX:N (eight lower-case hex digits).
bool is_valid_element_token(std::string_view text);

// Cleans "element_token": trims a valid one, drops a blank or non-string one
// (or any invalid one beside an integer "element_index"), turns 12, [12],
// element_index:12 into "element_index": 12; fails with a correction text.
base::Result<base::Json> sanitize_element_token_args(base::Json arguments);

// The host's text when it is a JSON object; {"success":true} for a blank
// one; else {"text": <the text>}.
std::string ensure_json_object_text(std::string text);

// Rewrites unlabeled AXCell lines of a window snapshot's element list.
std::string scrub_unlabeled_axcell_markdown(std::string_view text);

// The refusal of a policy answer {"allowed": false, "message"?}, or none.
std::optional<std::string> policy_check_refusal(const base::Json& result);

// "s" and up to eight significant hex digits (an optional "+"), or none.
std::optional<uint32_t> snapshot_id_num(std::string_view id);

// Steering texts for the listed host tools; each paragraph is added once.
void steer_scroll_schema(std::string& description, base::Json& schema);
void steer_element_token_schema(std::string& description, base::Json& schema);

}  // namespace computer_use
