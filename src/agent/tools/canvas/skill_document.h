// The SKILL.md text of the embedded skill __internal_canvas.
#pragma once

#include <string_view>

namespace agent::tools::canvas {

// Holds the whole manual as one compile-time string, front matter first and Markdown body after
// it. The text starts right after the opening parenthesis, so the `---` fence sits at byte 0,
// where the front matter check in skill_document_test.cc compares it. The `md` delimiter is needed
// because the text itself contains `)"`, as in `stroke="var(--border)"`, which would end a plain
// raw string. Everything up to the closing delimiter is content, so a C++ comment put inside would
// become part of the manual. That test also pins the byte size, headings, many phrases and the
// import list, so an edit here usually needs one there.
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

A canvas is a small React app you write. It runs in a locked-down sandbox next to the chat and on the Canvas page. It reaches the user's integrations only through the host, and only for the actions its manifest declares. Whoever opens the canvas uses **their own** connections: build for "the viewer", not for yourself.

## Workflow

1. **Find the actions.** Use the `run_tool` catalog and `tool_search` to find the exact `provider` key, the action `name` and its inputs. Call `run_tool` once with realistic arguments to see the real output shape (field names, nesting, the pagination wrapper) before you write UI against it. For MCP tools use `canvas action=probe` instead (see MCP tools below).
2. **Write the source tree** with the `write` tool under `.nivra/scratch/canvas/<unique-draft-name>/`, for example `.nivra/scratch/canvas/deal-dashboard/App.tsx`. Scratch is excluded from project Files and sync.
   - **One `write` call per file, then stop until that call returns.** A reply that emits the whole canvas in one tool call is cut off and nothing is written.
   - Never paste source into the chat, and never pass file contents to `canvas`: it reads the directory.
   - `App.tsx` and every file it imports (`components/…`, `lib/…`) must be in the directory before you publish. A missing import fails compilation.
3. **Publish** with `canvas action=create`, `name`, `source_dir` (the scratch directory, not a file path) and `manifest`. Pick an `icon` and add a one-sentence `description`. The tool collects the entire source tree; the server compiles it, zips the source, uploads the ZIP and the bundle to private S3 and publishes the version. On **Canvas NOT saved** fix every reported problem in scratch and call `canvas action=create` again. Tag `<<canvas:CANVAS_ID>>` in your reply only after the tool confirms `saved`, with the id it returned.

   A create call looks like this:

   ```json
   {
     "action": "create",
     "name": "Deal dashboard",
     "description": "Open HubSpot deals by stage, with a form to add a contact.",
     "icon": "bar-chart-3",
     "source_dir": ".nivra/scratch/canvas/deal-dashboard",
     "manifest": {
       "actions": { "openDeals": { "provider": "hubspot", "action": "list-deals" } },
       "storage": { "personal": true, "shared": false }
     }
   }
   ```

4. **Change a canvas** with `canvas action=get` and its `canvas_id`. It restores the source into a fresh scratch directory and returns its `source_dir`, the entry, the manifest and the version. Edit those files (one file per `write` or `edit` call), then call `canvas action=update` with `canvas_id` and `source_dir`. The tool keeps the checkout version, includes every file of the directory and handles files you deleted. Pass a new `manifest` only when capabilities change; leave it out to keep the previous one. If the version changed concurrently, call `get` again and reapply your edit to the new source.

   ```json
   { "action": "update", "canvas_id": "CANVAS_ID", "source_dir": ".nivra/scratch/canvas/CANVAS_ID", "change_summary": "Add a stage filter" }
   ```

5. **Keep scratch files after a failed publish.** Fix the problems and retry. A service failure is not a reason to simplify the user's canvas or discard components.

## Manifest

The manifest is one JSON object with two keys:

- `actions`: an object from action key to a declaration. Each declaration has `provider` (the provider key), `action` (the catalog action name, or the MCP tool name) and optionally `description`, `fixed_args` (an object) and `output_schema` (MCP tools only).
- `storage`: `{"personal": bool, "shared": bool}`.

```json
{
  "actions": {
    "openDeals": {
      "provider": "hubspot",
      "action": "list-deals",
      "description": "Open deals"
    },
    "createContact": {
      "provider": "hubspot",
      "action": "create-contact"
    },
    "fileBug": {
      "provider": "linear",
      "action": "create-issue",
      "fixed_args": { "teamId": "TEAM_ID" }
    }
  },
  "storage": { "personal": true, "shared": false }
}
```

Rules:

- Action keys are what the canvas code calls (`useAction("openDeals")`). They match `[A-Za-z][A-Za-z0-9_]*`. Declare only the actions the canvas really uses: viewers approve the list, and adding actions later makes every viewer approve again.
- For integrations the mode comes from the action name. Names beginning `list-`, `get-`, `search-` or `fetch-` are reads and run freely after approval; everything else is a write, which the viewer confirms on each call (or chooses "always allow"). You cannot set the mode.
- `fixed_args` are merged over the canvas's arguments at call time, so canvas code cannot change them. Use them to pin a team, board, pipeline or channel id.
- `storage.personal` is a key/value store per viewer; `storage.shared` is one store that every viewer sees. Values are JSON, up to 256 KB each and 1000 keys per scope. Keep preferences, drafts and small notes there; business data belongs in the integration.

## Files

A draft directory for a larger canvas:

```
.nivra/scratch/canvas/deal-dashboard/
  App.tsx
  components/DealTable.tsx
  components/StageChart.tsx
  lib/format.ts
  styles.css
```

- The entry file is `App.tsx` by default. Its default export is the root React component.
- Split larger canvases into further files and import them by relative path: `components/Table.tsx`, `lib/format.ts`, `styles.css`.
- Imports are limited to relative files and these modules: `react`, `react-dom`, `@nivra/canvas`, `recharts`, `lucide-react`. Anything else fails to compile; nothing is fetched from npm or a CDN.
- No network access: `fetch`, WebSockets, remote images and fonts, `window.open` and navigation are blocked. Every piece of data comes through `@nivra/canvas`.
- Links: an external `https://` link opens in the viewer's default browser after a confirm. Write it as an anchor with an `https://` address (`<a href="https://…">`) or call `nivra.openLink(url)`. Never link to the product's own pages, to relative paths or to other canvas files, and never set `target="_blank"`. To move inside the canvas use in-page state or `#section` anchors.
- `localStorage` is unavailable: use `useStorage`.
- Tailwind classes work; they are generated at run time.

## Simple HTML canvases

Use plain HTML only for one view, a short form or a status card with one or two actions. Use React for anything with charts, sortable or filterable tables, several views, kit components or real state. When in doubt, use React.

- Write `index.html` (the body markup) plus optional `.css` and `.js` files, linked or inline, and publish with `entry: "index.html"`. Everything is compiled into one bundle at publish; scripts run in document order after the markup is in place.
- No CDN and no remote `src` or `href`. Use only the semantic classes of Look below, never raw colors; dark mode is automatic. Kit components are not available.
- The SDK is the global `nivra`: `await nivra.action(key, args)` (writes still show the host's confirmation), `nivra.storage.personal.get/set`, `nivra.notify(...)` and `nivra.openLink(url)`. The manifest rules are the same.
- Scripts are compiled as modules, so an inline `onclick="save()"` cannot see their functions: use `addEventListener`.

```html
<div class="mx-auto max-w-md p-4">
  <div class="rounded-xl bg-card text-card-foreground p-4 space-y-3 ring-1 ring-foreground/10 shadow-xs">
    <h2 class="text-base font-semibold">New issue</h2>
    <label for="title" class="text-xs font-medium text-muted-foreground">Title</label>
    <input id="title" class="h-9 w-full rounded-md border border-input bg-background px-3 text-base sm:text-sm" />
    <button id="create" class="h-9 w-full sm:w-auto rounded-md bg-primary px-4 text-sm text-primary-foreground">Create</button>
  </div>
</div>
<script>
  document.getElementById("create").addEventListener("click", async () => {
    const title = document.getElementById("title").value.trim();
    if (!title) return;
    try {
      await nivra.action("createIssue", { title });
      nivra.notify("Issue created", { kind: "success" });
    } catch (e) {
      if (e.code !== "confirmation_denied") nivra.notify(e.message, { kind: "error" });
    }
  });
</script>
```

## SDK — `@nivra/canvas`

```tsx
import {
  nivra, useAction, useMutation, useStorage, useNivra, NivraError,
  Page, Card, CardHeader, CardTitle, CardDescription, CardContent, CardFooter,
  Button, Input, Textarea, Label, Select, Checkbox, Badge,
  Table, THead, TBody, TR, TH, TD,
  Stat, Spinner, EmptyState, ErrorState, ActionForm,
  cn, formatDate, formatNumber, formatCurrency,
} from "@nivra/canvas";
```

**Reads.**

```tsx
const { data, error, loading, refetch } = useAction(key, args?, { enabled?, refreshIntervalMs? })
```

It refetches when `args` change (compared by JSON). `data` is the provider's raw result: unwrap it yourself, for example `data?.deals ?? data?.results ?? []`. Use `enabled: false` to wait for an input, and `refreshIntervalMs` only for live status views.

**Writes.**

```tsx
const { run, loading, error, data, reset } = useMutation(key)
```

`await run(args)` resolves with the provider result after the host's confirmation dialog. If the viewer cancels, it rejects with a `NivraError` whose code is `confirmation_denied`; treat that as a quiet no-op. Related reads are refetched after a write.

**Imperative.** `await nivra.action(key, args)` for `Promise.all` fan-outs and pagination loops:

```tsx
const pages = [];
let cursor;
do {
  const page = await nivra.action("listTickets", { limit: 100, after: cursor });
  pages.push(...(page?.results ?? []));
  cursor = page?.paging?.next?.after;
} while (cursor && pages.length < 1000);
```

**Storage.** `const [value, setValue, loading] = useStorage("personal", "filters", { stage: "all" })` takes the scope (`"personal"` or `"shared"`), a key and an initial value; it returns the value, its setter and a loading flag. Imperatively: `nivra.storage.personal.get/set/delete/list(prefix?)`, and the same for `nivra.storage.shared`. A scope must be switched on in the manifest's `storage`. For example, a filter the viewer keeps between visits:

```tsx
const [stage, setStage, loadingStage] = useStorage("personal", "stage", "all");
<Select value={stage} onChange={(e) => setStage(e.target.value)} options={stages} disabled={loadingStage} />
```

**Context.** `useNivra()` returns `{ user: { id, name }, canvas: { id, name, version }, theme }`. `nivra.capabilities` lists the declared actions, each with `available`: check it before you offer one of them. `nivra.notify(message, { kind })` shows a toast with kind `"success"`, `"error"` or `"info"`. `nivra.openLink(url)` opens an external `https://` link.

### MCP tools

Connected MCP servers work as actions too, with `"provider": "mcp-<server id>"` and the tool name as `"action"`.

1. `canvas action=probe` with no other arguments lists the MCP tools with their provider keys and modes. Do not use `run_tool`'s `mcp_<server>` providers for canvases: canvases key MCP tools by `mcp-<server id>`, and `run_tool` shows flattened text, on some servers a single gateway tool (such as `exec`).
2. `canvas action=probe` with `provider`, `tool` and `arguments` runs a read tool and returns what the canvas will receive, plus a schema to copy.
3. Declare the action with the `output_schema` copied from probe:

```json
{
  "actions": {
    "recentIssues": {
      "provider": "mcp-1f0e…",
      "action": "list_issues",
      "output_schema": {
        "type": "object",
        "properties": {
          "issues": {
            "type": "array",
            "items": {
              "type": "object",
              "properties": { "id": { "type": "string" }, "title": { "type": "string" } }
            }
          }
        }
      }
    }
  },
  "storage": { "personal": false, "shared": false }
}
```

- `useAction` on an MCP action gives an envelope, always the same four keys: `{ format, data, text, resources }`. Read parsed fields from `data.data` (`data?.data?.issues ?? []`) and prose from `data.text`.
- Probe runs only reads, so declare writes without `output_schema`. A tool that declares its own output schema uses it and the manifest's is ignored. With no schema at all the tool is text-only: render `data.text` and never read `data.data`.
- The mode comes from the server, never from the tool name. A tool the server does not mark read-only is a write the viewer confirms.
- A gateway tool that takes a `command`, `code` or `script` parameter must have it pinned in `fixed_args`, or publish fails.
- Only remote servers work, and each viewer needs an own connection to the server that the viewer trusts. Publishing needs the same from you, unless you only update code and leave `manifest` out. Changing `output_schema` makes every viewer approve again.

**Errors** are `NivraError` values with a `code`:

| Code | Meaning |
|---|---|
| `no_connection` | The viewer hasn't connected that provider (the host shows a Connect banner) |
| `binding_required` | The viewer must pick one of several connections (the host prompts) |
| `action_disabled` | The connection owner disabled that action |
| `confirmation_denied` | The viewer cancelled a write |
| `rate_limited` | Too many calls |
| `action_failed` | Provider rejected the call; `message` has the reason |
| `action_output_changed` | An MCP tool no longer returns the shape this version was published with; update the canvas after probing again |

Render `<ErrorState error={error} onRetry={refetch} />` instead of crashing.

**ActionForm** builds a form from the action's input schema and runs it as a write: the fastest way to get a "create a record" form.

```tsx
<ActionForm
  action="createContact"
  submitLabel="Add contact"
  fields={["email", "firstname", "lastname"]}
  initialValues={{ firstname: "" }}
  onSuccess={() => deals.refetch()}
/>
```

`fields` includes and orders fields; `initialValues` gives defaults.

**Components** are shadcn-style, Tailwind-friendly, and each accepts `className`.

- `Page`: the padded, scrollable root of the canvas.
- `Card`, `CardHeader`, `CardTitle`, `CardDescription`, `CardContent`, `CardFooter`: the one surface.
- `Button`: `variant` (`default | secondary | outline | ghost | destructive`), `size` (`sm | md | icon`).
- `Badge`: `variant` (`default | secondary | success | warning | destructive | outline`).
- `Stat`: `{ label, value, hint? }`, a small card with a big number.
- `EmptyState`: `{ title, description?, action? }`. `ErrorState`: `{ error, onRetry? }`.
- `Select`: a native select with `options=[{ value, label }]`.
- `Input`, `Textarea`, `Label`, `Checkbox`, `Spinner`, and `Table` with `THead`, `TBody`, `TR`, `TH`, `TD`.
- `cn` joins class names; `formatDate`, `formatNumber` and `formatCurrency` format for the viewer's locale.

## Look

A canvas should look like a native screen of the product: flat, quiet, token-colored, and comfortable at every width. Compose it from the kit's parts. Confirmations and connect banners belong to the host; there is no `Dialog`, no `Tabs` and no `@/components/ui` import.

**Theme.** Use only token utilities: `bg-background`, `text-foreground`, `bg-card`, `bg-muted`, `text-muted-foreground`, `bg-primary text-primary-foreground`, `bg-secondary`, `bg-accent`, `border-border`, `border-input`, `ring-ring`, `text-destructive`, `bg-popover`, and opacity steps such as `bg-muted/50` or `bg-primary/10`. Chart colours are `var(--chart-1)` to `var(--chart-5)`. Never use raw palette classes (`bg-blue-500`, `text-gray-600`) or hex colours: the canvas follows the viewer's live theme, light or dark, and its color theme. `useNivra().theme` is `"light"` or `"dark"` for anything CSS cannot cover.

**Surfaces: one layer, one edge.** A `Card` draws its own edge (`ring-1 ring-foreground/10` plus `shadow-xs`); give it no added border, shadow, ring or rounding. **Never put a Card inside a Card.** `Stat` is a Card, so stat tiles sit directly in `Page`. Inside a card, separate by space, by `divide-y divide-border` or by one `border-t border-border`; group by a fill (`rounded-lg bg-muted/50 p-3`), not by a nested card. `Table`, `Input`, `Select` and `ErrorState` bring their own edges, and `Table` scrolls horizontally by itself. No decorative elevation: hover is a background change (`hover:bg-muted/50`), never a lift or a shadow. Radii come only from the kit: `rounded-xl` for a card, `rounded-md` for controls, `rounded-full` for a badge.

**Type.** Four sizes only:

- section title: `CardTitle` (`text-base font-semibold`);
- body: `text-sm`;
- meta, labels and table headers: `text-xs font-medium text-muted-foreground`;
- big number: `Stat` (`text-2xl font-semibold tabular-nums`).

Nothing is larger than `text-2xl`. Use `tabular-nums` for every number and right-align numeric columns. Write in sentence case, with no ALL CAPS titles, no emoji and no exclamation marks. Do not repeat the canvas name as a heading.

**Responsive: phone first.** The same canvas opens in a side panel of about 360–480px, on a full page, and on phones of about 360–430px (touch only, with an on-screen keyboard). Tailwind breakpoints follow the canvas frame's width, not the screen's. The unprefixed classes are the phone layout: build it first and try it at 360px, then widen with `sm:` (640px) and `lg:` (1024px).

- *Layout.* `Page` with `mx-auto max-w-6xl`, one column by default. Stat grids: `grid grid-cols-2 gap-3 sm:grid-cols-4`, with the column count matched to the number of tiles. Split layouts: `grid gap-4 lg:grid-cols-3` with the main part `lg:col-span-2`. Card grids: `grid gap-3 sm:grid-cols-2 lg:grid-cols-3`. Toolbars: `flex flex-wrap items-center gap-2`, search inputs `w-full sm:w-64`; three or more filters go in `grid grid-cols-2 gap-2 sm:flex sm:flex-wrap` with the search `col-span-2`. No fixed pixel widths and no width on a `Card`. No `h-screen`, `100vh`, `fixed` or `overflow-hidden` on the root; inner scroll areas only as `max-h-80 overflow-y-auto`.
- *Text and numbers.* Growing flex children get `min-w-0 flex-1` with `truncate`; free text gets `break-words`; URLs, ids and e-mail addresses get `break-all`. Stats show compact numbers (`formatNumber(n, { notation: "compact" })`); tables keep full precision. Dense rows use short dates.
- *Tables and lists.* Three columns fit a phone, four if they are short. Hide secondary columns with `hidden sm:table-cell` on the `TH` and on each of its `TD`s (`lg:table-cell` for tertiary ones). Put `whitespace-nowrap` on dates, amounts and badges. A record with more than 5 fields is a `divide-y` list of a title line and a meta line joined with " · ", not a wide table. Boards stack with `grid gap-3 sm:grid-cols-2 lg:grid-cols-4`, or show one column chosen by a `Select`.
- *Touch.* Nothing depends on hover: row actions are always visible. Tap targets are at least 36px (`h-9`, `size="icon"` or `size="md"`) with `gap-2` between them. Drag is never the only way to do something. Two or three views are a row of `Button`s (`secondary` for the active one, `ghost` for the rest); more views go in a `Select`. No keyboard-only shortcuts.
- *Forms on phones.* Put `text-base sm:text-sm` on every `Input`, `Textarea` and `Select` (smaller text makes phones zoom). Choose input types and `inputMode` for the keyboard (`type="email"`, `inputMode="decimal"`); set `autoComplete` for names and e-mail and `autoCapitalize="none"` for ids. One column at base width (`grid gap-3 sm:grid-cols-2`), labels above fields, and the submit button `w-full sm:w-auto` at the end.
- *Charts on phones.* Plan for about 300px of plot. Show at most about 6 x-axis categories (else the top 5 plus "Other", or a horizontal bar chart). Keep ticks short and unrotated, with `interval="preserveStartEnd"` and `minTickGap={16}` on time axes. A chart is never the only place a number appears. Pies and donuts get no outside labels, `h-56`, and the legend below.

**Density and actions.** `Page` already has `p-4` and `space-y-4`; use `space-y-3` inside cards and `space-y-1.5` between a label and its field. One primary `Button` per view; the others are `outline` or `ghost`. A row action is a `ghost size="icon"` button with a lucide icon and an `aria-label`. Icons come from `lucide-react` at `size-4`, `text-muted-foreground` by default and `text-primary` only for a key mark.

**States.** Every `useAction` renders loading, then error, then empty, then data, each in the slot the data will fill: a centred `Spinner` (stats show "…" while loading), `ErrorState` with retry, and `EmptyState` inside the same card, never a blank screen or a page-wide error.

**Recipes.**

- Dashboard: a stat grid, then a card with a toolbar and a `Table`; the chart in its own card, or below the table at `h-48 sm:h-56`.
- List: one card of `divide-y divide-border` rows, each with a `Badge` on the right: `secondary` for neutral status, and `success`, `warning` or `destructive` for state.
- Form: one card, fields with a `Label` each, submit at the end. Prefer `ActionForm` when the write has a schema.

A list row, as the List recipe and the phone rules ask:

```tsx
<div className="divide-y divide-border">
  {issues.map((i) => (
    <div key={i.id} className="flex items-center gap-2 py-2">
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm">{i.title}</div>
        <div className="truncate text-xs text-muted-foreground">{[i.team, formatDate(i.updatedAt)].join(" · ")}</div>
      </div>
      <Badge variant={i.blocked ? "destructive" : "secondary"} className="whitespace-nowrap">{i.state}</Badge>
    </div>
  ))}
</div>
```

**Charts.** `recharts` inside a `ResponsiveContainer` in a fixed-height div (`h-48`). Draw the grid without vertical lines in `var(--border)`; axes without tick lines and axis lines; a `YAxis` of width 40 with a compact formatter; a themed tooltip with the cursor fill `var(--muted)`. Bars are rounded `[4, 4, 0, 0]`; lines have no dots and a stroke width of 2. Series cycle through the five chart colours. Show a legend only with more than one series.

```tsx
<div className="h-48">
  <ResponsiveContainer width="100%" height="100%">
    <BarChart data={byStage}>
      <CartesianGrid vertical={false} stroke="var(--border)" />
      <XAxis dataKey="stage" tickLine={false} axisLine={false} interval="preserveStartEnd" />
      <YAxis width={40} tickLine={false} axisLine={false} tickFormatter={(v) => formatNumber(v, { notation: "compact" })} />
      <Tooltip cursor={{ fill: "var(--muted)" }} contentStyle={{ background: "var(--popover)" }} />
      <Bar dataKey="amount" fill="var(--chart-1)" radius={[4, 4, 0, 0]} />
    </BarChart>
  </ResponsiveContainer>
</div>
```

**Before you create, check:**

1. No Card inside a Card, and no added border or shadow on cards.
2. No raw color classes.
3. It works at 360px wide.
4. Every flex text child has `min-w-0` and `truncate`.
5. Wide tables hide secondary columns below `sm:`.
6. Nothing depends on hover, drag or a tooltip.
7. Fields have `text-base sm:text-sm` and the right `type` or `inputMode`.
8. Big stat values are compact.

## Example

`App.tsx`, applying the rules above:

```tsx
import { useMemo, useState } from "react";
import { ResponsiveContainer, BarChart, Bar, XAxis, YAxis, CartesianGrid, Tooltip } from "recharts";
import {
  useAction, Page, Card, CardHeader, CardTitle, CardContent, Input, Badge,
  Table, THead, TBody, TR, TH, TD, Stat, Spinner, EmptyState, ErrorState, ActionForm,
  formatDate, formatNumber, formatCurrency,
} from "@nivra/canvas";

type Deal = { id: string; properties: { dealname?: string; dealstage?: string; closedate?: string; amount?: string } };

export default function App() {
  const deals = useAction("openDeals", { limit: 100 });
  const [filter, setFilter] = useState("");
  const rows: Deal[] = deals.data?.deals ?? deals.data?.results ?? [];
  const shown = rows.filter((d) => (d.properties.dealname ?? "").toLowerCase().includes(filter.toLowerCase()));
  const total = rows.reduce((sum, d) => sum + Number(d.properties.amount ?? 0), 0);
  const byStage = useMemo(() => {
    const sums = new Map<string, number>();
    for (const d of rows) {
      const stage = d.properties.dealstage ?? "unknown";
      sums.set(stage, (sums.get(stage) ?? 0) + Number(d.properties.amount ?? 0));
    }
    return [...sums].map(([stage, amount]) => ({ stage, amount }));
  }, [rows]);

  return (
    <Page className="mx-auto max-w-6xl">
      <div className="grid grid-cols-2 gap-3">
        <Stat label="Open" value={deals.loading ? "…" : formatNumber(rows.length)} />
        <Stat label="Value" value={deals.loading ? "…" : formatCurrency(total, "USD", { notation: "compact" })} />
      </div>

      <Card>
        <CardHeader className="flex flex-wrap items-center gap-2">
          <CardTitle className="min-w-0 flex-1 truncate">Open deals</CardTitle>
          <Input
            className="w-full sm:w-64 text-base sm:text-sm"
            placeholder="Filter by name"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
        </CardHeader>
        <CardContent className="space-y-3">
          {deals.loading ? (
            <div className="flex justify-center py-8"><Spinner /></div>
          ) : deals.error ? (
            <ErrorState error={deals.error} onRetry={deals.refetch} />
          ) : shown.length === 0 ? (
            <EmptyState title="No open deals" description="Deals you open in HubSpot show up here." />
          ) : (
            <Table>
              <THead>
                <TR>
                  <TH>Name</TH>
                  <TH>Stage</TH>
                  <TH className="hidden sm:table-cell">Close date</TH>
                  <TH className="text-right">Amount</TH>
                </TR>
              </THead>
              <TBody>
                {shown.map((d) => (
                  <TR key={d.id}>
                    <TD className="max-w-48 truncate">{d.properties.dealname}</TD>
                    <TD><Badge variant="secondary" className="whitespace-nowrap">{d.properties.dealstage}</Badge></TD>
                    <TD className="hidden sm:table-cell whitespace-nowrap">
                      {d.properties.closedate ? formatDate(d.properties.closedate) : "—"}
                    </TD>
                    <TD className="text-right tabular-nums whitespace-nowrap">
                      {formatCurrency(Number(d.properties.amount ?? 0), "USD")}
                    </TD>
                  </TR>
                ))}
              </TBody>
            </Table>
          )}
          {byStage.length > 0 && (
            <div className="h-48 sm:h-56">
              <ResponsiveContainer width="100%" height="100%">
                <BarChart data={byStage}>
                  <CartesianGrid vertical={false} stroke="var(--border)" />
                  <XAxis dataKey="stage" tickLine={false} axisLine={false} interval="preserveStartEnd" />
                  <YAxis width={40} tickLine={false} axisLine={false} tickFormatter={(v) => formatNumber(v, { notation: "compact" })} />
                  <Tooltip cursor={{ fill: "var(--muted)" }} />
                  <Bar dataKey="amount" fill="var(--chart-1)" radius={[4, 4, 0, 0]} />
                </BarChart>
              </ResponsiveContainer>
            </div>
          )}
        </CardContent>
      </Card>

      <Card>
        <CardHeader><CardTitle>New contact</CardTitle></CardHeader>
        <CardContent>
          <ActionForm
            action="createContact"
            submitLabel="Add contact"
            fields={["email", "firstname", "lastname"]}
            onSuccess={() => deals.refetch()}
          />
        </CardContent>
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
