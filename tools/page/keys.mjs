// The player's key table: the page's keys, the key list on "?", the controls' titles and
// aria-keyshortcuts, and the README's and man page's tables all come from these rows.
//
// A row: the keys as `KeyboardEvent.key` names (a letter in upper case, "Shift+" before a letter
// that needs Shift, "Space" for the blank), how the key list shows them, the action's name, the
// action in words, the control that carries its title (null: none), and whether it toggles, so
// that a held key acts once.
export const KEYS = [
  { keys: ['Space', 'K'], shown: 'Space, K', act: 'play', does: 'play or pause', on: 'play', toggle: true },
  { keys: ['M'], shown: 'M', act: 'mute', does: 'sound on or off', on: null, toggle: true },
  { keys: ['ArrowLeft', 'J'], shown: '←, J', act: 'back', does: '10 s back', on: 'back' },
  { keys: ['ArrowRight', 'L'], shown: '→, L', act: 'fwd', does: '10 s forward', on: 'fwd' },
  { keys: ['ArrowUp'], shown: '↑', act: 'louder', does: 'volume up by 5 %', on: 'vol' },
  { keys: ['ArrowDown'], shown: '↓', act: 'quieter', does: 'volume down by 5 %', on: 'vol' },
  { keys: ['F'], shown: 'F', act: 'full', does: 'full screen on or off', on: 'fs', toggle: true },
  { keys: ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'], shown: '0 to 9', act: 'jump', does: 'jump to 0 %, 10 % ... 90 % of the video', on: null },
  { keys: ['Home'], shown: 'Home', act: 'start', does: 'jump to the start', on: null },
  { keys: ['End'], shown: 'End', act: 'end', does: 'jump to the end', on: null },
  { keys: ['<'], shown: '<', act: 'slower', does: 'the previous speed', on: 'speed' },
  { keys: ['>'], shown: '>', act: 'faster', does: 'the next speed', on: 'speed' },
  { keys: [','], shown: ',', act: 'frame_back', does: 'pause, one frame back', on: null },
  { keys: ['.'], shown: '.', act: 'frame_fwd', does: 'pause, one frame forward', on: null },
  { keys: ['C'], shown: 'C', act: 'subtitles', does: 'subtitles on or off', on: null, toggle: true },
  { keys: ['?'], shown: '?', act: 'list', does: 'this list of keys', on: null, toggle: true },
  { keys: ['G'], shown: 'G', act: 'earlier', does: 'subtitles 100 ms earlier', on: null },
  { keys: ['H'], shown: 'H', act: 'later', does: 'subtitles 100 ms later', on: null },
  { keys: ['Shift+N'], shown: 'Shift+N', act: 'next', does: 'the next file of those dropped', on: null, toggle: true },
  { keys: ['Shift+P'], shown: 'Shift+P', act: 'previous', does: 'the previous file of those dropped', on: null, toggle: true },
];

/// The table's name for a key event: `key`, except that a letter of another script falls back
/// to the Latin letter of its `code` (a Russian "л" on KeyK is K), a letter is in upper case,
/// and a shifted letter is "Shift+" and the letter where the table has that name.
export function key_name(key, code, shift, names) {
  let k = key === ' ' ? 'Space' : key;
  if (k.length === 1 && /\p{L}/u.test(k) && !/[a-z]/i.test(k) && /^Key[A-Z]$/.test(code)) k = code.slice(3);
  if (k.length === 1 && /[a-z]/i.test(k)) {
    k = k.toUpperCase();
    if (shift && names.has(`Shift+${k}`)) return `Shift+${k}`;
  }
  return k;
}

/// The map from a key's name to its row.
export function key_rows(table) {
  const rows = new Map();
  for (const row of table) for (const k of row.keys) rows.set(k, row);
  return rows;
}
