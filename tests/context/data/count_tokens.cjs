// Counts cl100k_base tokens with the npm tiktoken package, for comparison with our
// encoder. Usage: node count_tokens.cjs <tiktoken dir> <in.json> <out.json>
// in.json: an array of texts; out.json: the array of their token counts (ordinary
// encoding: special-token look-alikes are plain text).
const fs = require('fs');
const { get_encoding } = require(process.argv[2]);
const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const enc = get_encoding('cl100k_base');
const counts = texts.map((t) => enc.encode_ordinary(t).length);
enc.free();
fs.writeFileSync(process.argv[4], JSON.stringify(counts));
