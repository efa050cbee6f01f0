// Subtitle files read into cues, without a browser: encodings, both forms, their variants.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decode_subtitles, parse_subtitles, cue_settings } from '../../tools/page/subtitles.mjs';

const utf8 = (s) => new Uint8Array(Buffer.from(s, 'utf8'));

// [what, bytes, text]
const DECODE = [
  ['UTF-8', utf8('Grüße'), 'Grüße'],
  ['UTF-8 with a byte-order mark', new Uint8Array([0xef, 0xbb, 0xbf, ...utf8('Grüße')]), 'Grüße'],
  ['windows-1252', new Uint8Array(Buffer.from('Café naïve', 'latin1')), 'Café naïve'],
  ['windows-1252 bytes that only it has', new Uint8Array([0x93, 0x41, 0x94, 0x20, 0x80, 0xe9]), '\u201cA\u201d €é'],
  ['windows-1252 bytes it leaves undefined', new Uint8Array([0x81, 0x8d, 0xff]), '\x81\x8d\xff'],
  ['UTF-16LE with its mark', new Uint8Array([0xff, 0xfe, 0x41, 0x00, 0xe9, 0x00]), 'Aé'],
  ['UTF-16BE with its mark', new Uint8Array([0xfe, 0xff, 0x00, 0x41, 0x00, 0xe9]), 'Aé'],
  ['ASCII', utf8('plain'), 'plain'],
];
for (const [what, bytes, text] of DECODE) {
  test(`decode: ${what}`, () => assert.equal(decode_subtitles(bytes), text));
}

const cue = (start, end, text, settings = {}) => ({ start, end, text, settings });

// [what, file text, cues]
const PARSE = [
  ['SRT with comma times', '1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n', [cue(1, 2.5, 'Hello'), cue(3, 4, 'Bye')]],
  ['SRT with CRLF lines and no last blank line', '1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nthere\r\n\r\n2\r\n01:02:03,040 --> 01:02:04,000\r\nBye', [cue(1, 2.5, 'Hello\nthere'), cue(3723.04, 3724, 'Bye')]],
  ['SRT with a byte-order mark left in the text', '\uFEFF1\n00:00:01,000 --> 00:00:02,000\nHi', [cue(1, 2, 'Hi')]],
  ['SRT with CR lines alone', '1\r00:00:01,000 --> 00:00:02,000\rHi\r\r', [cue(1, 2, 'Hi')]],
  ['SRT with dots, short fractions and blank-padded timing', '1\n 00:00:01.5  -->  00:00:02.25 \nHi', [cue(1.5, 2.25, 'Hi')]],
  ['SRT override tags dropped, italics kept', '1\n00:00:01,000 --> 00:00:02,000\n{\\an8}<i>Top</i>', [cue(1, 2, '<i>Top</i>')]],
  ['SRT with several blank lines and no numbers', '\n\n00:00:01,000 --> 00:00:02,000\nA\n\n\n\n00:00:03,000 --> 00:00:04,000\nB', [cue(1, 2, 'A'), cue(3, 4, 'B')]],
  ['SRT block without a timing line skipped', '1\nno timing\n\n2\n00:00:03,000 --> 00:00:04,000\nB', [cue(3, 4, 'B')]],
  ['SRT cue that ends before it starts skipped', '1\n00:00:05,000 --> 00:00:04,000\nA', []],
  ['SRT coordinates are no settings', '1\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20 Y1:5 Y2:6\nA', [cue(1, 2, 'A')]],
  ['WebVTT without hours, with an id, a note, a style block and settings',
    'WEBVTT - a title\n\nNOTE a note\nover two lines\n\nSTYLE\n::cue { color: red }\n\nintro\n00:01.000 --> 00:02.500 line:0 position:20%,line-left align:start size:50% vertical:rl\nAt the top\n\n00:03.000 --> 00:04.000 line:-2 region:r1\nBelow',
    [cue(1, 2.5, 'At the top', { line: 0, snapToLines: true, position: 20, positionAlign: 'line-left', align: 'start', size: 50, vertical: 'rl' }), cue(3, 4, 'Below', { line: -2, snapToLines: true })]],
  ['WebVTT with CRLF and a percentage line', 'WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000 line:10%,end\r\nA\r\n', [cue(1, 2, 'A', { line: 10, snapToLines: false, lineAlign: 'end' })]],
  ['WebVTT keeps braces as text', 'WEBVTT\n\n00:01.000 --> 00:02.000\n{not a tag}', [cue(1, 2, '{not a tag}')]],
  ['nothing of either form', 'hello world\nthis is no subtitle', []],
  ['an empty file', '', []],
];
for (const [what, text, cues] of PARSE) {
  test(`parse: ${what}`, () => assert.deepEqual(parse_subtitles(text), cues));
}

// [settings text, the cue properties]
const SETTINGS = [
  ['', {}],
  ['align:center', { align: 'center' }],
  ['align:middle', {}],
  ['position:abc size:200 line:x vertical:up', {}],
  ['line:3,start position:0%,center size:100%', { line: 3, snapToLines: true, lineAlign: 'start', position: 0, positionAlign: 'center', size: 100 }],
  ['line:12.5%', { line: 12.5, snapToLines: false }],
  [':bad noColon', {}],
];
for (const [text, want] of SETTINGS) {
  test(`cue settings ${JSON.stringify(text)}`, () => assert.deepEqual(cue_settings(text), want));
}
