// Measures the npm tiktoken package on a corpus, for comparison with our encoder.
// Usage: node tiktoken_throughput.cjs <tiktoken dir> <texts.json> <passes>
// Prints {"bytes": ..., "tokens": ..., "seconds": best pass} as one JSON line.
const fs = require('fs');
const { get_encoding } = require(process.argv[2]);
const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const passes = Number(process.argv[4] || 2);
const enc = get_encoding('cl100k_base');
let bytes = 0;
for (const t of texts) bytes += Buffer.byteLength(t, 'utf8');
for (const t of texts.slice(0, 200)) enc.encode_ordinary(t);  // warm-up
let best = Infinity;
let tokens = 0;
for (let p = 0; p < passes; p++) {
  const t0 = process.hrtime.bigint();
  let total = 0;
  for (const t of texts) total += enc.encode_ordinary(t).length;
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  if (s < best) best = s;
  tokens = total;
}
enc.free();
console.log(JSON.stringify({ bytes, tokens, seconds: best }));
