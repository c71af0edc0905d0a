#!/usr/bin/env bash
# Times our o200k_base token counting and the npm tiktoken encoder (WASM) on
# the same generated texts (mostly English, and mostly other scripts), in one
# run, each on one core, and prints both throughputs and their ratio; then the
# time of long runs of spaces, which must grow linearly, and of one long word.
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

cat >"$tmp/compare.cjs" <<'JS'
const [, , packageDir, textPath, oursPath] = process.argv;
const fs = require("fs");
const { get_encoding } = require(require("path").resolve(packageDir));

const ours = JSON.parse(fs.readFileSync(oursPath, "utf8"));
const median = ours.benchmarks.find((b) => b.name === "BM_CountTokens_median");
const oursBytes = median.bytes_per_second;
const oursTokens = median.tokens_per_second;

const text = fs.readFileSync(textPath, "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const enc = get_encoding("o200k_base");
enc.encode("warm up the encoder", [], []);
const seconds = [];
let npmCount = 0;
for (let i = 0; i < 5; i++) {
  const start = process.hrtime.bigint();
  npmCount = enc.encode(text, [], []).length;
  seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
}
enc.free();
seconds.sort((a, b) => a - b);
const npmSeconds = seconds[Math.floor(seconds.length / 2)];

const mib = (x) => (x / (1 << 20)).toFixed(2);
const millions = (x) => (x / 1e6).toFixed(2);
console.log(`text: ${mib(bytes)} MiB, ${npmCount} tokens`);
if (Math.round(median.tokens) !== npmCount) {
  console.log(`TOKEN COUNTS DIFFER: ours ${median.tokens}, npm ${npmCount}`);
  process.exitCode = 1;
}
console.log(`ours (count_tokens): ${mib(oursBytes)} MiB/s, ${millions(oursTokens)} M tokens/s`);
console.log(`npm tiktoken (WASM): ${mib(bytes / npmSeconds)} MiB/s, ${millions(npmCount / npmSeconds)} M tokens/s`);
console.log(`ratio: ${(oursTokens / (npmCount / npmSeconds)).toFixed(1)}x`);
console.log(`first use (vocabulary load): ${ours.context.o200k_first_use_ms} ms, tables: ${ours.context.o200k_table_mib} MiB`);
JS
for corpus in english scripts; do
  echo "== corpus: $corpus"
  "$bench" --corpus="$corpus" --write_text="$tmp/$corpus.txt" --benchmark_filter='^BM_CountTokens$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$tmp/$corpus.json"
  node "$tmp/compare.cjs" "$package" "$tmp/$corpus.txt" "$tmp/$corpus.json"
done
echo "== runs of spaces, and one long word of random letters"
"$bench" --benchmark_filter='^(BM_CountSpaceRun|BM_CountLongWord)' --benchmark_format=console 2>/dev/null | grep BM_
