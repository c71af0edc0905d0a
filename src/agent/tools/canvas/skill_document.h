// The SKILL.md text of the embedded skill __internal_canvas.
#pragma once

#include <string_view>

namespace agent::tools::canvas {

inline constexpr std::string_view kCanvasSkillDocument = R"md(---
name: __internal_canvas
description: >-
  Build Nivra canvases with the `canvas` tool: interactive React dashboards,
  forms, and trackers that read and write the user's connected integrations
  (CRM, issues, email, sheets…). Covers the manifest, the @nivra/canvas SDK
  (useAction, useMutation, useStorage, ActionForm), the component kit, charts,
  and the sandbox rules. Canvases follow the viewer's live Nivra theme (light/dark
  and color theme) and the host's layout patterns, and must work on phones
  (narrow, touch-only). Load before the first `canvas` create, and whenever
  the user asks for a canvas or tags `@canvas` (`<<build_canvas>>`).
---

# Canvases (internal)

A canvas is a small React app you write. It runs in a locked-down sandbox next to the chat and on the Canvas page.
It reaches integrations only through the host, and only for the actions its manifest declares. Whoever opens the
canvas uses **their own** connections: build for "the viewer", not for yourself.

## Workflow

1. Find the integration actions with the `run_tool` catalog and `tool_search` (exact `provider` key, action `name`,
   inputs), and call `run_tool` once to see the real output shape (field names, nesting, pagination wrapper) before
   writing UI against it. For MCP tools use `canvas action=probe` instead.
2. Write the source tree with the `write` tool under `.nivra/scratch/canvas/<unique-draft-name>/`. Scratch is
   excluded from project Files and sync. **One `write` call per file, then stop until that call returns.** Never
   paste source into the chat or pass file contents to `canvas`. `App.tsx` and every file it imports
   (`components/…`, `lib/…`) must be in the directory before publishing. A missing import fails compilation.
3. Publish with `canvas action=create`, `name`, `source_dir` (the scratch directory, not a file path) and
   `manifest`. The tool collects the entire source tree; the server compiles it, zips the source, uploads the ZIP
   and the bundle to private S3 and publishes the version. On **Canvas NOT saved** fix the reported problems in
   scratch and retry; tag `<<canvas:CANVAS_ID>>` only after the tool confirms `saved`.
4. For changes call `canvas action=get` with `canvas_id`: it returns `source_dir`, entry, manifest and version of a
   fresh scratch directory. Edit those files (one file per `write` or `edit`), then call `canvas action=update` with
   `canvas_id` and `source_dir`; the tool keeps the checkout version, includes every file and handles deleted
   files. Pass a new `manifest` when capabilities change; when the version changed concurrently, get again and
   reapply the edit.
5. Keep scratch files after a failed publish. A service failure is not a reason to simplify the user's canvas or
   discard components.

## Manifest

One JSON object with two keys: `actions`, from action key to a declaration with `provider` (the provider key),
`action` (the catalog action name, or the MCP tool name) and optionally `description`, `fixed_args` (an object)
and `output_schema` (MCP tools only); and `storage`: `{"personal": bool, "shared": bool}`.

```json
{
  "actions": {
    "openDeals": {"provider": "hubspot", "action": "list-deals", "description": "Open deals"},
    "createContact": {"provider": "hubspot", "action": "create-contact"},
    "fileBug": {"provider": "linear", "action": "create-issue", "fixed_args": {"teamId": "TEAM_ID"}}
  },
  "storage": {"personal": true, "shared": false}
}
```

Read or write mode comes from the integration catalog or the MCP server, never from you. Values in `fixed_args` are
pinned by the host and cannot be changed by the canvas.

## Files

`App.tsx` is the entry and default-exports the app. Split larger canvases into `components/*.tsx` and `lib/*.ts`.
Accepted source files: `.tsx`, `.ts`, `.jsx`, `.js`, `.css`, `.json`, `.html`. At most 40 files and 512 KiB.

## Simple HTML canvases

For a static view without integrations, write `index.html` (with its `.css` and `.js`) and pass `entry` as
`index.html`.

## SDK — `@nivra/canvas`

`useAction(key, input)` runs a declared read and gives `{ data, loading, error, refetch }`; `useMutation(key)` runs a
declared write, which the viewer confirms; `useStorage` keeps personal or shared state as the manifest allows;
`useNivra()` gives the context, including `theme`.

### MCP tools

1. `canvas action=probe` with no other arguments lists the tools with their provider keys and modes. Canvases key
   MCP tools by `mcp-<server id>`, not by `run_tool`'s `mcp_<server>` providers.
2. `canvas action=probe` with `provider`, `tool` and `arguments` runs a read tool and returns what the canvas will
   receive, plus a schema to copy.
3. Declare the action with the `output_schema` copied from probe.

`useAction` gives an envelope, always the same four keys: `{ format, data, text, resources }`. Probe runs only
reads, so writes are declared without `output_schema`; with no schema the tool is text-only (render `data.text`).
A gateway tool that takes a `command`, `code` or `script` parameter must have it pinned in `fixed_args`, or publish
fails.

Errors: render `ErrorState` with the error and `refetch` as its retry rather than crashing. ActionForm builds a form
from an action's input schema and runs it as a write. Components are shadcn-style, Tailwind-friendly, and each
accepts `className`.

## Look

**Theme:** only token utilities (`bg-background`, `text-foreground`, `bg-card`, `bg-muted`, `text-muted-foreground`,
`border-border`); chart colours `var(--chart-1)` to `var(--chart-5)`; never raw palette or hex colours.

**Surfaces: one layer, one edge.** **Never put a Card inside a Card.**

**Responsive: phone first.** *Layout*: the unprefixed classes are the phone layout, tried at 360px, then widened
with `sm:` and `lg:`. *Text and numbers*: `min-w-0 flex-1` with `truncate`. *Tables and lists*: secondary columns
`hidden sm:table-cell`. *Touch*: nothing depends on hover. *Forms on phones*: `text-base sm:text-sm`. *Charts on
phones*: about 300px of plot.

**Density and actions.** One primary `Button` per view. **States:** loading, error, empty, then data. **Recipes:**
Dashboard, List, Form. **Charts:** a `ResponsiveContainer` inside a fixed-height div.

**Before you create, check:** no Card inside a Card; no raw color classes; works at 360px wide; flex text children
have `min-w-0` and `truncate`; wide tables hide secondary columns below `sm:`; nothing depends on hover, drag or a
tooltip; fields have `text-base sm:text-sm`; big stat values are compact.

## Example

```tsx
import { useAction, Page, Card, CardHeader, CardTitle, CardContent, Stat, Table, Spinner, ErrorState, EmptyState } from "@nivra/canvas";

export default function App() {
  const deals = useAction("openDeals", { limit: 100 });
  if (deals.loading) return <Page><Spinner /></Page>;
  if (deals.error) return <Page><ErrorState error={deals.error} onRetry={deals.refetch} /></Page>;
  const rows = deals.data?.results ?? [];
  return (
    <Page className="mx-auto max-w-6xl">
      <div className="grid grid-cols-2 gap-3 sm:grid-cols-4">
        <Stat label="Open" value={rows.length} />
      </div>
      <Card>
        <CardHeader><CardTitle>Open deals</CardTitle></CardHeader>
        <CardContent>{rows.length === 0 ? <EmptyState title="No open deals" /> : <Table rows={rows} />}</CardContent>
      </Card>
    </Page>
  );
}
```

## Rules

- Never hardcode data you fetched while building. The canvas must load live data for whoever opens it.
- Never ask for or embed credentials, tokens, or API keys. The host handles auth.
- Handle loading, empty, and error states for every `useAction`.
- Keep lists bounded: pass the provider's `limit`/page size, and paginate explicitly when the user needs everything.
- One canvas per purpose. Update the existing canvas instead of creating a near-duplicate.
)md";

}  // namespace agent::tools::canvas
