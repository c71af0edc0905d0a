// The SKILL.md text of the embedded skill __internal_flows: the model's
// manual for the flows tool (workflow, graph ops, node configs, templates).
#pragma once

#include <string_view>

namespace agent::tools::integrations {

// Holds the manual the model reads before it uses the flows tool, as one compile-time string: YAML
// front matter first, then Markdown. The front matter must open the string, because the skill's
// name and description come from it; the folded description block becomes a single line with
// spaces for its line breaks. The md delimiter lets quotes, braces and a parenthesis followed by a
// quote stand unescaped, and the text ends at the first closing parenthesis followed by md and a
// quote. Headings, their order, several key phrases and the size in bytes are pinned by the tests,
// so an edit here may need one there.
inline constexpr std::string_view kFlowsSkillDocument = R"md(---
name: __internal_flows
description: >-
  Build and edit Nivra automation flows yourself in this session with the `flows` tool:
  the workflow, the graph ops, every node config, and flow templates. Load before the
  first `flows` create or update, and whenever the user asks for an automation, or a
  message tags a flow with `<<flow:ID>>`.
---

# Flows (internal)

A flow is an automation graph: one TRIGGER plus steps, joined by edges. You build it by sending ops to the `flows` tool; the server applies them, validates the graph and saves the draft. There is no publish step. What you save is what runs once the user turns the trigger on.

## Workflow

1. **Catalog.** Call `flows` `action=catalog`. It lists the user's providers, their connections, the trigger event ids of each integration, and the utility node schemas. An `mcp-` provider lists every tool in `mcp_tools` (each can be an ACTION) and its read tools again in `mcp_trigger_tools` (each can start the flow as a poll TRIGGER). Pass `providers` to get trigger descriptions and `mcp-` tool descriptions; add `"mcp-id/tool"` entries for a tool's input and output schemas. Build only with what is listed. When a provider the user needs is missing, look for it with `search_connectors`, then offer it with `suggest_connectors`; never build a step on a provider that is not connected.
2. **Resolve real resources.** A step aimed at a specific channel, page, table, project or list needs that resource's real id. Find it with `tool_search` + `run_tool` (list the channels, search the pages). Use `ask` only when the user has a real choice to make (which of three lists), never to ask for an opaque id, and never invent one. Leave a field as an empty string only when discovery cannot find it, and then name that field to the user so they can fill it.
3. **Schemas.** For an integration TRIGGER call `get_trigger_schema` (for an `mcp-` one, `action=test_trigger`). For every integration ACTION call `tool_search` with `select`, batched in one call. `mcp-` tools and utility nodes take their schemas from the catalog. Never guess input or output keys, and never paste schemas into ops: they are pinned from the catalog.
4. **Save.** A new flow: `action=create` with `display_name` and `ops`, once. An existing flow: `action=update` with `flow_id` and `ops`. A new flow starts as a manual TRIGGER with id `trigger_node`. To edit, first read `workspace` `action=flow` for the current node ids and config. Max 30 ops per call; send larger builds as a create followed by updates.
5. **Fix what failed.** A failed `create` saved nothing: fix the ops and create again. An `update` with `applied: false` left the draft unchanged: fix the ops and retry the update. `incomplete: true` means some ops landed and others were skipped: send only the skipped ops, fixed, with `update`, and never resend ops that landed (they would duplicate nodes or edges).
6. **Finish.** Tag the flow with `<<flow:ID>>` so the user can preview it. Tell the user what only they can do: turn On listening for an integration or `mcp-` trigger, enable a webhook secret, fill a field that discovery did not resolve. When the trigger is recurring, report the schedule id the result gives.

`<<flow:ID>>` in a user message means the user is talking about that flow: edit it with `update`, never replace it with a new one. Validation is not a run: empty action `input` maps, unresolved `connection_id`s and template typos may pass validation but fail at run time, so check them yourself before you report the flow as done.

## Ops

Every op is a JSON object whose key `kind` names it. Send them in one `ops` array, in order.

| `kind` | Keys (optional marked ?) | Note |
|---|---|---|
| `create_node` | `node_id`?, `type`, `name`, `config` | `type`: ACTION, ROUTER, AI, HTTP, DELAY, SUB_FLOW, WEBSEARCH, WEBFETCH, LOOP, STORE, CODE, MESSAGE |
| `update_node` | `node_id`, `name`?, `config_patch`? | the only op allowed on the TRIGGER |
| `delete_node` | `node_id` | never the TRIGGER |
| `connect_nodes` | `from`, `to`, `label`? | `label` for ROUTER cases and LOOP branches |
| `disconnect_nodes` | `from`, `to` | |
| `set_flow_name` | `display_name` | |

```json
[
  {"kind": "create_node", "node_id": "post_slack", "type": "ACTION", "name": "Post to Slack",
   "config": {"action_ref": {"provider": "slack", "name": "send-message"}, "connection_id": "conn_123",
              "input": {"channel": "C0123456", "text": "New issue: {{ trigger.input.title }}"}}},
  {"kind": "connect_nodes", "from": "trigger_node", "to": "post_slack"}
]
```

A whole build in one create: a new Linear issue is summarised and posted to a Slack channel.

```json
[
  {"kind": "update_node", "node_id": "trigger_node",
   "config_patch": {"type": "integration", "trigger_ref": {"provider": "linear", "name": "new-issue"},
                    "filters": {"teamId": "TEAM_ID"}}},
  {"kind": "create_node", "node_id": "summarise", "type": "AI", "name": "Summarise issue",
   "config": {"prompt": "Summarise in two sentences:\n{{ trigger.input.title }}\n{{ trigger.input.description }}",
              "input_mode": "manual", "output_kind": "text", "timeout_seconds": 300}},
  {"kind": "create_node", "node_id": "post", "type": "ACTION", "name": "Post summary",
   "config": {"action_ref": {"provider": "slack", "name": "send-message"},
              "input": {"channel": "C0123456", "text": "{{ steps.summarise.output.response }}"},
              "timeout_seconds": 60, "continue_on_failure": false}},
  {"kind": "connect_nodes", "from": "trigger_node", "to": "summarise"},
  {"kind": "connect_nodes", "from": "summarise", "to": "post"}
]
```

The team id and the channel id came from `run_tool` calls made before the create; the event fields came from `get_trigger_schema`, and the Slack input keys from `tool_search` `select`.

`config_patch` is merged into the node's config: keys you leave out keep their values. Give `node_id` yourself on `create_node` so later ops and templates can name the node; without it the server makes one up and you must read it back from the result's node index.

## Node configs (exact shapes — match these keys)

### TRIGGER (update_node only — never create/delete)

Every flow has exactly one TRIGGER. Change it only with `update_node` on its real id (often `trigger_node`; read the node index when unsure). Pick its `type` by what the user means:

| The user means | TRIGGER `type` |
|---|---|
| an event in a connected app (a new issue, a new mail, a new row) | `integration`, with a catalog event id |
| the same, from an `mcp-` provider | an `mcp-` poll on a tool from `mcp_trigger_tools` |
| an HTTP callback, an external webhook URL | `webhook` |
| a clock: every Friday, each morning, hourly | `recurring`, with a `schedule` |
| run it from the builder only | `manual` |

A flow's AI step cannot read project threads and has no integration tools. Recurring work that needs them (summarise this thread every morning, check the inbox and answer) is a prompt schedule made with `schedules`, not a flow.

**Recurring.** `config_patch` holds `type` `"recurring"` and `schedule` with `cron` (5 fields: minute hour day month weekday), `timezone` (required: the requester's IANA zone) and `input` (the trigger input of every run):

```json
{"kind": "update_node", "node_id": "trigger_node",
 "config_patch": {"type": "recurring",
                  "schedule": {"cron": "0 16 * * 5", "timezone": "Europe/Paris", "input": {"report": "weekly"}}}}
```

Saving creates or updates the schedule, and the result gives its id. Never call `schedules` for it, and never use a `type` of `"schedule"` or a top-level `cron`. Event-driven automations are neither schedules nor a polling ACTION: an arriving event is an integration TRIGGER; for an `mcp-` provider it is an `mcp-` poll TRIGGER.

**Webhook.** Ops may only set `type` `"webhook"` and `input_schema`. The secret is not graph-editable: tell the user to open the Trigger panel and click "Enable & generate secret" (or Rotate) and give the URL to the sender.

**`mcp-` triggers** poll a read-only tool every 5 minutes. They are not in `get_trigger_schema`. Set one up in four steps:

1. The tool must be in the provider's `mcp_trigger_tools` (mode `"read"` in the catalog detail for `"mcp-id/tool"`). If it is not, build the flow on a manual TRIGGER and tell the user to set the trigger up in the Trigger panel.
2. Call `flows` `action=test_trigger` with `provider`, `tool`, `connection_id` and fixed `input`. This really calls the tool and returns `lists`, `fields`, `suggested_id`, `records` and any `problem`, but no record values.
3. The picks stand in `trigger_config.filters.__mcp_poll`. Without `id` the test uses `suggested_id`, so the flow fires once per new record; when that is not the right key, test again with `id` (and `records` for the list path, from the test's `lists`).
4. Send a returned `trigger_config` unchanged as the TRIGGER's `update_node` `config_patch`; the server tests it again and adds the schemas. Read its fields downstream as `{{ trigger.input.FIELD }}`. No `trigger_config` means the `problem` must be fixed first. With `records: 0` the fields are not yet known: say so to the user instead of guessing them.

Inputs stay fixed (no templates), only the first page of results is read, and records that exist when the trigger starts never fire. Never pass `confirmed_read`. The trigger starts off: tell the user to turn On listening. Leave an existing `mcp-` trigger alone unless the user asks to change it: changing it turns it off again.

**Integration listening** is not graph-editable either: after setting `type` `"integration"`, tell the user to turn On listening (Flows list Status, or the Trigger panel).

#### manual / webhook

```json
{"type": "manual",
 "input_schema": {"type": "object",
                  "properties": {"email": {"type": "string"}, "amount": {"type": "number"}},
                  "required": ["email"]}}
```

- `type`: `"manual"` or `"webhook"`.
- `input_schema` (optional) must be a JSON Schema object (`type` `"object"`, `properties`, `required`), not a flat field map such as `{"email": "string"}`.
- Property types: string, number, integer, boolean, object, array.
- Steps read the fields as `{{ trigger.input.<fieldName> }}`.
- The schema goes under `config_patch.input_schema`, never `inputSchema`.

#### integration

Call `get_trigger_schema` with `triggers` of `provider` and `name` first. `name` is the catalog event id (for example `new-issue`), never the display label.

```json
{"type": "integration",
 "trigger_ref": {"provider": "linear", "name": "new-issue"},
 "connection_id": "conn_456",
 "filters": {"teamId": "TEAM_ID"}}
```

- `trigger_ref`: `provider` and `name` (the event id).
- `connection_id`: one of the provider's connections from the catalog, or omitted (or null) for any active connection.
- `filters`: values for the required filter or poll fields of the trigger's `input_schema`.
- The trigger's `output_schema` is the event payload, read as `{{ trigger.input.<field> }}`.
- Copy neither schema into ops.

### ACTION

```json
{"action_ref": {"provider": "github", "name": "create-issue"},
 "connection_id": "conn_789",
 "input": {"repo": "acme/web", "title": "{{ trigger.input.subject }}", "body": "{{ steps.summarise.output.response }}"},
 "timeout_seconds": 60,
 "continue_on_failure": false}
```

- `action_ref`: `provider` and `name` of an action of a connected provider (listed in `run_tool`, or in `mcp_tools` of the catalog).
- Actions are shared by all connections of a provider; `connection_id` picks the account. It is optional for integrations (the default connection) and required for `mcp-` providers, which have no default.
- `input`: literals or templates. Write integration ACTION inputs only after `tool_search` `select` gave you their keys.
- `mcp-` steps take their schemas from the catalog and always output `format`, `data`, `text` and `resources`. With `output_source` `"text"` the tool declares no data fields: extract them from `output.text` with an AI node whose `output_kind` is `"structured"` (or with CODE), or ask the user to run Test step first so the fields become known.
- Never put a template into the `command`, `code` or `script` input of an `mcp-` action: data must not become code.

### ROUTER

```json
{"value": "{{ trigger.input.priority }}",
 "cases": [{"name": "urgent", "operator": "==", "operand": "high"},
           {"name": "mentions_bug", "operator": "contains", "operand": "bug"}]}
```

Operators: `==`, `!=`, `contains`, `starts_with`, `ends_with`, `>`, `<`, `>=`, `<=`, `exists`. Wire each case with `connect_nodes` whose `label` is the case name; `label` `"default"` is the Otherwise branch.

### AI (Run Agent)

```json
{"prompt": "Summarise this issue for the team:\n{{ trigger.input.title }}\n{{ trigger.input.description }}",
 "input_mode": "manual",
 "input_fields": {"type": "object", "properties": {"title": {"type": "string"}}},
 "output_kind": "structured",
 "output_schema": {"type": "object", "properties": {"summary": {"type": "string"}, "severity": {"type": "string"}},
                   "required": ["summary"]},
 "timeout_seconds": 300}
```

- `prompt`: the agent sees only the resolved prompt, so put all the data it needs into `config.prompt` through templates.
- `input_mode`: `"manual"` or `"auto"`; `input_fields` is a JSON Schema used for UI hints only.
- `output_kind`: `"text"` or `"structured"`; `output_schema` only when structured.
- Text output is read at `{{ steps.<id>.output.response }}` (never `.text`); structured output at `{{ steps.<id>.output.<field> }}`. Both also expose `session_id` and `agent_status`.

### Utility nodes (HTTP / WEBSEARCH / WEBFETCH / DELAY / SUB_FLOW / LOOP / STORE / CODE / MESSAGE)

Utility nodes put their fields directly on `config`, not under `input`. Their full schemas are the catalog's `utility_node_schemas`; the shapes below are the keys to match.

#### WEBSEARCH

Exa web search, billed per call. `config`: `query` (required), `num_results`, `category`. Outputs `results`, each with `title`, `url` and `snippet`; index them as `{{ steps.search.output.results.0.url }}`, `.1`, and so on.

#### WEBFETCH

Exa page fetch, billed per call. `config`: `url` (required). Outputs `url`, `title` and `markdown`.

#### HTTP

`config`: `url` (required), `method`, `headers`, `body`, `timeout_seconds`. Outputs `status_code`, `body`, `headers` and `response_time_ms`. Put credentials in headers as `{{ secrets.KEY }}`, never as literals.

#### DELAY

`config`: `amount` (required), `unit` (`seconds`, `minutes` or `hours`). Outputs `status` and `duration`.

#### SUB_FLOW

`config`: `flow_id` (required), `input`, `timeout_seconds`. Outputs `run_id`, `flow_id`, `success`, `outputs` and `results`.

#### LOOP

`config`: `items`, an array or a template that gives one (`{{ steps.list_rows.output.data.rows }}`). Outputs `iterations` and `results` (per iteration, body node id to output). Wire it with `connect_nodes` labels `"body"` (the first body node) and `"done"` (the node after the loop). Body nodes never connect back to the LOOP: the graph stays acyclic. Body templates see `{{ item }}`, `{{ index }}` and `{{ items_count }}`.

```json
[
  {"kind": "create_node", "node_id": "each_row", "type": "LOOP", "name": "Each row",
   "config": {"items": "{{ steps.list_rows.output.data.rows }}"}},
  {"kind": "connect_nodes", "from": "each_row", "to": "notify", "label": "body"},
  {"kind": "connect_nodes", "from": "each_row", "to": "report", "label": "done"}
]
```

#### STORE

`config`: `key` (a literal preferred) and `value` (templates allowed). Outputs `key` and `value`. Stored values are read as `{{ store.KEY }}`, within the same run only.

#### CODE

`config`: `code`, `output_kind`, `output_schema`, `timeout_seconds` (30 in the example). Sandboxed JavaScript that defines a function `code(input)` and returns an object, validated against `output_schema` when `output_kind` is `"structured"`.

```json
{"code": "function code(input) { return { total: steps.list_rows.output.data.rows.length }; }",
 "output_kind": "structured",
 "output_schema": {"type": "object", "properties": {"total": {"type": "number"}}},
 "timeout_seconds": 30}
```

Globals: `input`, `steps`, `secrets` (only names written as `secrets.NAME` are loaded), `console`, and inside a LOOP `item`, `index` and `items_count`. There is no `require`, no filesystem and no network.

#### MESSAGE

`config`: `destination` (`dm`, `topic`, `agent_session` or `new_agent_session`), `message`, `dm_id`, `topic_id`, `session_id`, `thread_id`, `project_id` (required for `new_agent_session`) and `title`. Outputs `session_id`, `message_id`, `destination`, `agent_queued`, and optionally `thread_id` and `project_id`. MESSAGE continues at once; it never waits for an agent's reply. A topic is a channel: its `topic_id` is a literal id from `channels` `action=list`.

## Templates

Usable in every string field of a node:

- `{{ input }}` and `{{ input.<field> }}`: the output of the immediate previous step.
- `{{ trigger.input.<field> }}`: the trigger's input or event payload.
- `{{ steps.<node_id>.output.<field> }}`: any earlier step, by node id, never by display name.
- `{{ secrets.KEY }}`: resolved at run time, never stored in the graph. List the names with `workspace` `action=secrets`; ask for a missing one with `workspace` `action=request_secret`.
- `{{ store.KEY }}`: a value a STORE node kept in this run.
- `{{ item }}` / `{{ index }}` / `{{ items_count }}`: inside a LOOP body.
- `{{ now }}`: the run time, RFC 3339, UTC. Also `{{ now.iso }}` / `{{ now.date }}` / `{{ now.time }}` / `{{ now.datetime }}` / `{{ now.unix }}` / `{{ now.unix_ms }}`.
- `{{ now.add(5s|1m|1h|1d|2h30m).iso }}`, and `.sub` / `.subtract` the same way, as in `{{ now.sub(1d).date }}`.
- `{{ now.format("YYYY-MM-DD HH:mm") }}`, with the tokens YYYY MM DD HH mm ss SSS.
- `{{ now.tz("America/New_York").datetime }}`: the run time in a zone.
- `{{ uuid }}` (also `{{ uuid.v4 }}`), `{{ random.hex(16) }}` / `{{ random.int(1,100) }}`.
- `{{ run.id }}` / `{{ flow.id }}`.

A field named `input` on the previous step's output is `{{ input.input }}`. Dates, idempotency keys and request ids come from these utilities, never from literals you type.

## Rules

1. Keep flows simple: the fewest nodes that do the job, a straight chain where possible. Use ROUTER, LOOP, AI, CODE and MESSAGE only when the task needs them, and add no pass-through or reshape-only nodes.
2. Prefer minimal edits: change the nodes the user asked about, and keep the others and their ids.
3. Op order: creates → updates → connects → disconnects → deletes. Every `create_node` comes before an edge that names its id; `node_id` matches `[a-zA-Z0-9_]+`; a LOOP is always wired with `body` and usually with `done`.
4. Never delete the TRIGGER; change it with `update_node`.
5. Step templates use node ids after `steps.`, never display names.
6. ACTION inputs: templates of the trigger, the input or earlier steps for values that vary per run; literals for resource ids you resolved.
7. Prefer the `now`, `uuid` and `random` templates over hard-coded dates, keys and ids.
)md";

}  // namespace agent::tools::integrations
