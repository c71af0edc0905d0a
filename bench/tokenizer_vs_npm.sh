#!/usr/bin/env bash
# Times our o200k_base token counting and the npm tiktoken encoder (WASM) on
# the same generated texts (mostly English, and mostly other scripts), in one
# run, each on one core, rounds of the two interleaved so that a busy spell
# hits both alike, and prints each side's median and best throughput and the
# ratios of the times; then the time of long runs of spaces, which must grow
# linearly, and of one long word.
#
#   bench/tokenizer_vs_npm.sh [build dir]
#
# The build dir (default build/release) must hold a release build with the
# benchmarks: cmake --preset release -B <dir> && cmake --build <dir> --target tokenizer_bench
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
bench="$build/bench/tokenizer_bench"
package="deps/npm/node_modules/tiktoken"
if [ ! -x "$bench" ]; then
  echo "no $bench; build it: cmake --preset release -B $build && cmake --build $build --target tokenizer_bench" >&2
  exit 1
fi
if ! command -v node >/dev/null; then
  echo "node is not on PATH; run scripts/setup" >&2
  exit 1
fi
if [ ! -f "$package/package.json" ]; then
  echo "npm package tiktoken is missing in $package; run scripts/setup" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# One timing of npm tiktoken on the text, after a warm-up on the whole text
# (ours is timed warm too): seconds and tokens.
cat >"$tmp/npm_once.cjs" <<'JS'
const [, , packageDir, textPath] = process.argv;
const fs = require("fs");
const { get_encoding } = require(require("path").resolve(packageDir));
const text = fs.readFileSync(textPath, "utf8");
const enc = get_encoding("o200k_base");
enc.encode(text, [], []);
const start = process.hrtime.bigint();
const count = enc.encode(text, [], []).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
enc.free();
console.log(JSON.stringify({ seconds, tokens: count }));
JS

# Both sides' rounds, interleaved: min and median of each, in tokens/s.
cat >"$tmp/compare.cjs" <<'JS'
const [, , textPath, dir, rounds] = process.argv;
const fs = require("fs");
const bytes = Buffer.byteLength(fs.readFileSync(textPath, "utf8"), "utf8");
const ours = [];
const npm = [];
let oursTokens = 0;
let npmTokens = 0;
for (let r = 0; r < Number(rounds); r++) {
  const run = JSON.parse(fs.readFileSync(`${dir}/ours_${r}.json`, "utf8")).benchmarks.find((b) => b.name === "BM_CountTokens");
  ours.push(run.tokens_per_second);
  oursTokens = Math.round(run.tokens);
  const theirs = JSON.parse(fs.readFileSync(`${dir}/npm_${r}.json`, "utf8"));
  npm.push(theirs.tokens / theirs.seconds);
  npmTokens = theirs.tokens;
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const best = (v) => Math.max(...v);  // the fastest round: the minimum time
const millions = (x) => (x / 1e6).toFixed(2);
console.log(`text: ${(bytes / (1 << 20)).toFixed(2)} MiB, ${npmTokens} tokens, ${rounds} rounds of each, interleaved`);
if (oursTokens !== npmTokens) {
  console.log(`TOKEN COUNTS DIFFER: ours ${oursTokens}, npm ${npmTokens}`);
  process.exitCode = 1;
}
console.log(`ours (count_tokens): median ${millions(median(ours))} M tokens/s, best ${millions(best(ours))}`);
console.log(`npm tiktoken (WASM): median ${millions(median(npm))} M tokens/s, best ${millions(best(npm))}`);
console.log(`ratio (time ours / npm): median ${(median(npm) / median(ours)).toFixed(3)}, min ${(best(npm) / best(ours)).toFixed(3)}`);
const context = JSON.parse(fs.readFileSync(`${dir}/ours_0.json`, "utf8")).context;
console.log(`first use (vocabulary load): ${context.o200k_first_use_ms} ms, tables: ${context.o200k_table_mib} MiB`);
JS
rounds=5
for corpus in english scripts; do
  echo "== corpus: $corpus"
  "$bench" --corpus="$corpus" --write_text="$tmp/$corpus.txt" --benchmark_filter='^$' >/dev/null 2>&1
  for ((r = 0; r < rounds; r++)); do
    "$bench" --corpus="$corpus" --benchmark_filter='^BM_CountTokens$' --benchmark_format=json >"$tmp/ours_$r.json"
    node "$tmp/npm_once.cjs" "$package" "$tmp/$corpus.txt" >"$tmp/npm_$r.json"
  done
  node "$tmp/compare.cjs" "$tmp/$corpus.txt" "$tmp" "$rounds"
done
echo "== runs of spaces, and one long word of random letters"
"$bench" --benchmark_filter='^(BM_CountSpaceRun|BM_CountLongWord)' --benchmark_format=console 2>/dev/null | grep BM_
