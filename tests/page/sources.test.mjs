// The page's script sources: each passes node's syntax check, and the minifier that inlines
// them keeps what the code means.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { minify } from '../../tools/page/inline.mjs';

const DIR = fileURLToPath(new URL('../../tools/page/', import.meta.url));

for (const name of readdirSync(DIR).filter((n) => n.endsWith('.mjs'))) {
  test(`${name} passes node --check`, () => {
    const r = spawnSync(process.execPath, ['--check', join(DIR, name)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  });
}

// [what, source, its value, the minified text where it matters]
const MINIFY = [
  ['a string holding //', "'https://a/b' // a comment", 'https://a/b', "'https://a/b'"],
  ['a block comment between words', 'typeof /* a */ 1', 'number', 'typeof 1'],
  ['a regular expression with a slash in a class', "/[/]x/.test('/x')", true, null],
  ['a regular expression after return', "(() => { return /a\\/b/.test('a/b'); })()", true, null],
  ['a division is no regular expression', '8 / 2 / 2', 2, '8/2/2'],
  ['minus minus keeps its blank', 'let a = 3; a - -1', 4, 'let a=3;a- -1'],
  ['plus plus keeps its blank', 'let a = 3; a + +1', 4, 'let a=3;a+ +1'],
  ['a template literal', 'const n = 2; `${n} // ${n}`', '2 // 2', null],
  ['line ends between statements', 'const a = 1;\nconst b = 2;\n// the end\na + b', 3, 'const a=1;const b=2;a+b'],
  ['words stay apart', 'const x = typeof void 0; x', 'undefined', 'const x=typeof void 0;x'],
  ['an escaped quote', "'it\\'s' + \"a \\\"b\\\"\"", 'it\'sa "b"', null],
];
for (const [what, src, value, text] of MINIFY) {
  test(`minify: ${what}`, () => {
    const out = minify(src);
    assert.equal(runInNewContext(out), value, out);
    if (text !== null) assert.equal(out, text);
  });
}

// [what, source]: what cannot stand on one line of a page throws.
const REFUSED = [
  ['a template literal over two lines', '`a\nb`'],
  ['a string with a line end', "'a\nb'"],
  ['an unterminated comment', '1 /* no end'],
];
for (const [what, src] of REFUSED) {
  test(`minify refuses ${what}`, () => assert.throws(() => minify(src)));
}
