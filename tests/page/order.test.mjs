// The order of several dropped files and the pairing of subtitle files, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { natural_compare, file_kind, pair_subtitles } from '../../tools/page/order.mjs';

// [names as dropped, names in natural order]
const ORDER = [
  [['ep10.mp4', 'ep2.mp4', 'ep1.mp4'], ['ep1.mp4', 'ep2.mp4', 'ep10.mp4']],
  [['S01E10.mkv', 'S01E09.mkv', 'S02E01.mkv', 's01e02.mkv'], ['s01e02.mkv', 'S01E09.mkv', 'S01E10.mkv', 'S02E01.mkv']],
  [['b.mp4', 'A.mp4', 'a.mp4'], ['A.mp4', 'a.mp4', 'b.mp4']],
  [['clip 100.webm', 'clip 20.webm', 'clip 3.webm'], ['clip 3.webm', 'clip 20.webm', 'clip 100.webm']],
  [['Émile.mp4', 'Eric.mp4', 'zoe.mp4'], ['Émile.mp4', 'Eric.mp4', 'zoe.mp4']],
  [['part2.mp4', 'part02.mp4', 'part1.mp4'], ['part1.mp4', 'part02.mp4', 'part2.mp4']],
];
for (const [names, want] of ORDER) {
  test(`natural order of ${names.join(', ')}`, () => assert.deepEqual([...names].sort(natural_compare), want));
}

// [name, type, kind]
const KINDS = [
  ['clip.mp4', 'video/mp4', 'video'],
  ['clip.MKV', '', 'video'],
  ['clip.bin', 'video/x-unknown', 'video'],
  ['film.srt', '', 'subtitles'],
  ['film.VTT', 'text/vtt', 'subtitles'],
  ['notes.txt', 'text/plain', null],
  ['frame.png', 'image/png', null],
  ['script.ts', 'video/mp2t', 'video'],
  ['script.ts', 'text/typescript', null],
  ['no extension', '', null],
];
for (const [name, type, kind] of KINDS) {
  test(`${name} (${type || 'no type'}) is ${kind}`, () => assert.equal(file_kind(name, type), kind));
}

// [video, subtitle names, videos in the drop, the pair]
const PAIRS = [
  ['film.mp4', ['film.srt'], 1, 'film.srt'],
  ['film.mp4', ['other.srt'], 1, 'other.srt'],
  ['film.mp4', ['other.srt'], 2, null],
  ['film.mp4', ['a.srt', 'film.en.vtt', 'z.srt'], 1, 'film.en.vtt'],
  ['film.mp4', ['film.en.vtt', 'FILM.srt'], 1, 'FILM.srt'],
  ['film.mp4', ['filmic.srt', 'films.srt'], 1, null],
  ['ep1.mp4', ['ep10.srt', 'ep1.srt'], 3, 'ep1.srt'],
  ['ep1.mp4', ['ep10.srt'], 3, null],
  ['my.film.mp4', ['my.film.srt', 'my.srt'], 1, 'my.film.srt'],
  ['film.mp4', [], 1, null],
];
for (const [video, subs, n, want] of PAIRS) {
  test(`${video} among ${JSON.stringify(subs)} of a drop of ${n}: ${want}`, () => assert.equal(pair_subtitles(video, subs, n), want));
}
