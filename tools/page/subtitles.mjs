// Subtitle files as cues: the bytes decoded, SRT and WebVTT read into one cue form.

// windows-1252's characters for the bytes 0x80 to 0x9f; the other bytes are their own code
// points. Written out, since not every engine's decoder of that name knows them (some read
// the bytes as ISO-8859-1); the five undefined bytes stay as they are.
const CP1252 = '\u20ac\x81\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\x8d\u017d\x8f' +
  '\x90\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\x9d\u017e\u0178';

/// The text of a subtitle file's bytes: UTF-8 with or without a byte-order mark, UTF-16 with
/// its mark, and anything that is not UTF-8 as windows-1252, which most older SRT files are.
export function decode_subtitles(bytes) {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return new TextDecoder('utf-8').decode(bytes.subarray(3));
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes.subarray(2));
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes.subarray(2));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    let text = '';
    for (const b of bytes) text += b >= 0x80 && b < 0xa0 ? CP1252[b - 0x80] : String.fromCharCode(b);
    return text;
  }
}

const TIME = '(?:(\\d+):)?(\\d{1,2}):(\\d{2})[,.](\\d{1,3})';
const TIMING = new RegExp(`^\\s*${TIME}\\s*-{2}>\\s*${TIME}(.*)$`);

/// Seconds of one matched time: hours (optional), minutes, seconds, fraction digits.
function seconds(h, m, s, f) {
  return (+(h || 0)) * 3600 + +m * 60 + +s + +f.padEnd(3, '0') / 1000;
}

/// The WebVTT cue settings of a timing line's rest, as VTTCue properties: `vertical`, `line`
/// with `snapToLines` (a line number) or a percentage, `lineAlign`, `position` with
/// `positionAlign`, `size` and `align`. Unknown or malformed settings are left out.
export function cue_settings(rest) {
  const out = {};
  for (const item of rest.trim().split(/\s+/)) {
    const at = item.indexOf(':');
    if (at < 1) continue;
    const name = item.slice(0, at);
    const [value, extra] = item.slice(at + 1).split(',');
    const pct = /^\d+(\.\d+)?%$/.test(value) ? parseFloat(value) : null;
    if (name === 'vertical' && /^(rl|lr)$/.test(value)) out.vertical = value;
    else if (name === 'line' && (pct !== null || /^-?\d+$/.test(value))) {
      out.line = pct ?? +value;
      out.snapToLines = pct === null;
      if (/^(start|center|end)$/.test(extra)) out.lineAlign = extra;
    } else if (name === 'position' && pct !== null) {
      out.position = pct;
      if (/^(line-left|center|line-right)$/.test(extra)) out.positionAlign = extra;
    } else if (name === 'size' && pct !== null) out.size = pct;
    else if (name === 'align' && /^(start|center|end|left|right)$/.test(value)) out.align = value;
  }
  return out;
}

/// The cues of a subtitle file's text, SRT or WebVTT: [{ start, end, text, settings }] in the
/// file's order, times in seconds. Either form may use CRLF or CR line ends, a comma or a dot
/// before the milliseconds, and lack the last blank line; a WebVTT file keeps its cue
/// settings, its NOTE, STYLE and REGION blocks are skipped, and SRT's override tags in braces
/// ({\an8}) are dropped. A block without a timing line is no cue.
export function parse_subtitles(text) {
  const lines = text.replace(/^\uFEFF/, '').split(/\r\n|\r|\n/);
  const vtt = /^WEBVTT(?:[ \t].*)?$/.test(lines[0]);
  const cues = [];
  let block = [];
  const finish = () => {
    const at = block.findIndex((l) => TIMING.test(l));
    if (at >= 0 && !(vtt && /^(NOTE|STYLE|REGION)(\s|$)/.test(block[0]))) {
      const m = TIMING.exec(block[at]);
      const start = seconds(m[1], m[2], m[3], m[4]);
      const end = seconds(m[5], m[6], m[7], m[8]);
      let body = block.slice(at + 1).join('\n');
      if (!vtt) body = body.replace(/\{\\[^}]*\}/g, '');
      if (end > start) cues.push({ start, end, text: body, settings: vtt ? cue_settings(m[9]) : {} });
    }
    block = [];
  };
  for (const line of vtt ? lines.slice(1) : lines) {
    if (line.trim() === '') finish();
    else block.push(line);
  }
  finish();
  return cues;
}
