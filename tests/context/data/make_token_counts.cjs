// Writes token_counts.json: a varied corpus and its cl100k_base token counts as the npm
// tiktoken package gives them. Run once when the corpus changes:
//   node tests/context/data/make_token_counts.cjs third_party/npm/node_modules/tiktoken
const fs = require('fs');
const path = require('path');
const { get_encoding } = require(path.resolve(process.argv[2]));

const rep = (s, n) => s.repeat(n);
const corpus = {
  empty_like_space: ' ',
  single_letter: 'a',
  newline_only: '\n',
  english_prose:
    "The quick brown fox jumps over the lazy dog. It's 3:45pm, and we've got 1,234,567 reasons " +
    "to celebrate! Isn't it great? I'd say so -- they'll agree, you're right, she's here.\n\n" +
    'Then, in 2024, the (very) long-awaited release finally shipped: v2.10.3-rc1.',
  contractions_mixed_case: "I'M HERE. YOU'RE LATE. THEY'LL SEE. WE'VE WON. HE'D GO. IT'S OK. DON'T. 'Tis 'twas 'LL 'll'll ''s '",
  apostrophe_variants: 'don’t it‘s ‛x ʼn rock’n’roll \'quoted\' "double"',
  long_s_contraction: "x'ſx 'ſtop 'Sup",
  cpp_source:
    '#include <vector>\n#include <string>\n\nnamespace demo {\n\ntemplate <typename T>\n' +
    'int64_t Sum(const std::vector<T>& xs) {\n  int64_t total = 0;\n  for (const auto& x : xs) total += x;  // accumulate\n' +
    '  return total;\n}\n\nstruct Point { double x = 0.5, y = -1e-3; };\n\n}  // namespace demo\n',
  go_source:
    'package main\n\nimport (\n\t"fmt"\n\t"strings"\n)\n\nfunc main() {\n\tparts := strings.Split("a,b,c", ",")\n' +
    '\tfor i, p := range parts {\n\t\tfmt.Printf("%d: %q\\n", i, p)\n\t}\n\tif err := run(); err != nil {\n\t\tpanic(err)\n\t}\n}\n',
  python_source:
    'def fib(n: int) -> int:\n    """Return the n-th Fibonacci number."""\n    a, b = 0, 1\n    for _ in range(n):\n' +
    '        a, b = b, a + b\n    return a\n\n\nif __name__ == "__main__":\n    print([fib(i) for i in range(20)])\n',
  js_source:
    "const express = require('express');\nconst app = express();\n\napp.get('/api/:id', async (req, res) => {\n" +
    "  const { id } = req.params;\n  res.json({ id, ok: true, tags: ['a', 'b'] });\n});\n\napp.listen(3000);\n",
  rust_source:
    'fn main() -> Result<(), Box<dyn std::error::Error>> {\n    let v: Vec<u32> = (1..=10).collect();\n' +
    '    println!("{:?}", v.iter().map(|x| x * 2).sum::<u32>());\n    Ok(())\n}\n',
  shell_and_sql:
    '#!/usr/bin/env bash\nset -euo pipefail\nfor f in *.txt; do wc -l "$f"; done 2>&1 | sort -n\n\n' +
    "SELECT u.id, COUNT(*) AS n FROM users u JOIN orders o ON o.user_id = u.id WHERE u.name LIKE 'A%' GROUP BY u.id;\n",
  html_and_json:
    '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Test &amp; more</title></head>\n' +
    '<body><div class="x" data-id=\'7\'>Hello</div></body></html>\n{"key": [1, 2.5, null, true], "nested": {"a": "b"}}',
  cyrillic_prose:
    'Съешь же ещё этих мягких французских булок, да выпей чаю. Москва — столица России; в 2023 году там жило 13 млн человек.',
  chinese_prose: '我能吞下玻璃而不伤身体。今天是2024年5月1日，天气很好！人工智能（AI）正在改变世界。',
  japanese_prose: '私はガラスを食べられます。それは私を傷つけません。カタカナとひらがな、そして漢字。東京スカイツリー',
  korean_prose: '나는 유리를 먹을 수 있어요. 그래도 아프지 않아요. 한국어 텍스트입니다.',
  arabic_hebrew: 'أنا قادر على أكل الزجاج و هذا لا يؤلمني. ٠١٢٣٤٥٦٧٨٩ אני יכול לאכול זכוכית וזה לא מזיק לי.',
  hindi_combining: 'मैं काँच खा सकता हूँ और मुझे उससे कोई चोट नहीं पहुंचती। नमस्ते दुनिया',
  greek_and_accents: 'Μπορώ να φάω σπασμένα γυαλιά. Crème brûlée, naïve café, Ångström, ﬁne ligature. e\u0301 decomposed',
  emoji:
    'Emoji: 😀😃😄 👍🏽 👨‍👩‍👧‍👦 🇫🇷🇯🇵 ❤️ 🏳️‍🌈 — done ✅. Mixed😀text🎉here.',
  numbers_unicode: '123456789 ² ³ ½ ¾ Ⅻ ⅷ ①②③ ١٢٣ ０１２３ 3.14159 -42 1e10 0xFF 1_000_000',
  special_token_lookalikes:
    '<|endoftext|> is text <|fim_prefix|>a<|fim_middle|>b<|fim_suffix|>c<|endofprompt|> <|im_start|>user',
  whitespace_mix:
    'a  b   c\t\td \u00a0e\u00a0\u00a0f\u3000g\u2028h\u2029i\u0085j \u200bk\r\nl\r\n\r\n  \t\n   \nm  \n',
  trailing_spaces: 'line with trailing spaces   ',
  leading_space_punct: ' !!! ??? ... ;;; \n\n ::: (( )) {{ }}\n\r\n',
  crlf_text: 'first line\r\nsecond line\r\n\r\nthird\rfourth\n\n\n',
  base64_and_hex:
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg== ' +
    'deadbeefcafebabe 0123456789abcdef sha1:da39a3ee5e6b4b0d3255bfef95601890afd80709',
  url_and_path: 'https://example.com/a/b?c=d&e=f#g C:\\Users\\me\\file.txt /usr/local/bin/quorvane ~/.config',
  spaces_run_1000: rep(' ', 1000),
  spaces_run_then_word: rep(' ', 257) + 'word' + rep(' ', 64) + '\n' + rep('\t', 33) + 'x',
  newlines_run: rep('\n', 300) + rep('\r\n', 50),
  letter_a_run_5000: rep('a', 5000),
  letter_x_run_20000: rep('x', 20000),
  mixed_runs: rep('ab', 700) + rep('ZZ', 300) + rep('é', 200) + rep('日本', 150),
  digits_run: rep('9', 1001) + ' ' + rep('0123456789', 30),
  punctuation_run: rep('=', 200) + '\n' + rep('-', 81) + rep('*/', 40) + rep('!?', 25),
  markdown:
    '# Title\n\n- item one\n- item **two**\n  1. nested `code`\n\n```cpp\nint main() { return 0; }\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n',
};

const enc = get_encoding('cl100k_base');
const cases = Object.entries(corpus).map(([name, text]) => ({ name, text, tokens: enc.encode_ordinary(text).length }));
enc.free();
fs.writeFileSync(path.join(__dirname, 'token_counts.json'), JSON.stringify(cases, null, 2) + '\n');
console.log(`wrote ${cases.length} cases`);
