#!/usr/bin/env bash
# Times the history's token estimate of a 5,000-row session (the texts of its
# messages, tokenised part by part, with a cold count memo) and npm tiktoken (WASM) encoding the same
# texts, in one run, and prints both times, the token counts and the ratio.
#
#   bench/history_tokens_vs_npm.sh [build dir]
#
# The build dir (default build/release) must hold a release build with the
# benchmarks: cmake --preset release -B <dir> && cmake --build <dir> --target history_bench
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
bench="$build/bench/history_bench"
package="deps/npm/node_modules/tiktoken"
if [ ! -x "$bench" ]; then
  echo "no $bench; build it: cmake --preset release -B $build && cmake --build $build --target history_bench" >&2
  exit 1
fi
if ! command -v node >/dev/null || [ ! -f "$package/package.json" ]; then
  echo "node or npm package tiktoken is missing; run scripts/setup" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

"$bench" --write_texts="$tmp/texts.json" --benchmark_filter='^BM_EstimateTokens/5000/0$' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json >"$tmp/ours.json"

cat >"$tmp/compare.cjs" <<'JS'
const [, , packageDir, textsPath, oursPath] = process.argv;
const fs = require("fs");
const { get_encoding } = require(require("path").resolve(packageDir));
const ours = JSON.parse(fs.readFileSync(oursPath, "utf8")).benchmarks.find((b) => b.name.endsWith("_median"));
const oursMs = ours.real_time;  // the benchmark reports milliseconds
const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
const enc = get_encoding("o200k_base");
enc.encode("warm up the encoder", [], []);
const times = [];
let npmTokens = 0;
for (let i = 0; i < 5; i++) {
  const start = process.hrtime.bigint();
  let n = 0;
  for (const t of texts) n += enc.encode(t, [], []).length;
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  npmTokens = n;
}
enc.free();
times.sort((a, b) => a - b);
const npmMs = times[Math.floor(times.length / 2)];
console.log(`texts: ${texts.length}, tokens: ours ${Math.round(ours.tokens)}, npm ${npmTokens}`);
if (Math.round(ours.tokens) !== npmTokens) {
  console.log("TOKEN COUNTS DIFFER");
  process.exitCode = 1;
}
console.log(`ours (estimate_messages_tokens): ${oursMs.toFixed(1)} ms`);
console.log(`npm tiktoken (WASM) over the same texts: ${npmMs.toFixed(1)} ms`);
console.log(`ratio (npm time / ours): ${(npmMs / oursMs).toFixed(2)}x`);
JS
node "$tmp/compare.cjs" "$package" "$tmp/texts.json" "$tmp/ours.json"
