// The key table, without a browser: the names key events get on any layout, and the README's
// and the man page's key lists, which must say what the table says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { KEYS, key_name, key_rows } from '../../tools/page/keys.mjs';

const ROOT = new URL('../../', import.meta.url);
const rows = key_rows(KEYS);

// [key, code, Shift held, the table's name]
const NAMES = [
  [' ', 'Space', false, 'Space'],
  ['k', 'KeyK', false, 'K'],
  ['K', 'KeyK', true, 'K'],
  ['N', 'KeyN', true, 'Shift+N'],
  ['n', 'KeyN', false, 'N'],
  ['л', 'KeyK', false, 'K'],
  ['Л', 'KeyK', true, 'K'],
  ['т', 'KeyN', true, 'Shift+N'],
  ['κ', 'KeyK', false, 'K'],
  ['?', 'KeyM', true, '?'],
  ['?', 'Slash', true, '?'],
  ['б', 'Comma', false, 'б'],
  [',', 'Comma', false, ','],
  ['5', 'Digit5', false, '5'],
  ['ArrowUp', 'ArrowUp', false, 'ArrowUp'],
  ['é', 'Digit2', false, 'é'],
  ['q', 'KeyA', false, 'Q'],
];
for (const [key, code, shift, want] of NAMES) {
  test(`key ${JSON.stringify(key)} on ${code}${shift ? ' with Shift' : ''} is ${want}`, () => assert.equal(key_name(key, code, shift, rows), want));
}

test('every key of the table has one row, and every row an action and words', () => {
  const all = KEYS.flatMap((r) => r.keys);
  assert.deepEqual(all.filter((k, i) => all.indexOf(k) !== i), [], 'keys in two rows');
  for (const r of KEYS) assert.ok(r.act && r.does && r.shown, JSON.stringify(r));
});

test('the README\'s key table is the table, row by row', () => {
  const text = readFileSync(new URL('README.md', ROOT), 'utf8');
  const section = text.slice(text.indexOf('## Using the player'), text.indexOf('## Troubleshooting'));
  const cells = section.split('\n').filter((l) => /^\| /.test(l) && !/^\| Key \|/.test(l))
    .flatMap((l) => l.slice(2, -2).split(' | ')).map((c) => c.trim());
  const pairs = [];
  for (let i = 0; i < cells.length; i += 2) if (cells[i]) pairs.push([cells[i], cells[i + 1]]);
  assert.deepEqual(pairs, KEYS.map((r) => [r.shown, r.does]));
});

/// The man page's KEYS entries as [tag, first line of the body], troff's escapes read.
function man_entries() {
  const text = readFileSync(new URL('packaging/zorvane-halvex.1', ROOT), 'utf8');
  const lines = text.slice(text.indexOf('.SH KEYS'), text.indexOf('.SH EXIT STATUS')).split('\n');
  const read = (s) => s.replace(/\\\(<-/g, '←').replace(/\\\(->/g, '→').replace(/\\\(ua/g, '↑').replace(/\\\(da/g, '↓').replace(/\\&/g, '');
  const entries = [];
  lines.forEach((l, i) => {
    if (l !== '.TP') return;
    const m = /^\.BR? (.*)$/.exec(lines[i + 1]);
    const args = m[1].match(/"[^"]*"|\S+/g).map((a) => a.replace(/^"|"$/g, ''));
    entries.push([read(args.join('')), lines[i + 2]]);
  });
  return entries;
}

test('the man page has an entry for every row of the table, saying what it does', () => {
  const entries = new Map(man_entries());
  for (const r of KEYS) {
    assert.ok(entries.has(r.shown), `no entry for ${r.shown}: ${[...entries.keys()].join(' | ')}`);
    assert.ok(entries.get(r.shown).toLowerCase().startsWith(r.does.toLowerCase()), `${r.shown}: ${entries.get(r.shown)}`);
  }
});
