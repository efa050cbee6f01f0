// What the first users of the keys and drops met, read back from the video after each step:
// drops of what is not a video leave it as it was, a drag from inside the page is no drop, the
// volume keys step from the video's own volume, a control clicked with the mouse hands the
// keys back, a held key toggles once, letters act on other layouts, F leaves full screen, the
// video's own controls keep the keys reaching the page, and the media session's offsets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLIP_HOST, ENGINE, suite_context, media, visit } from './harness.mjs';

const ctx = suite_context();

/// Everything these rows may change: the video, its controls' values, full screen, the note.
const state = (page) => page.evaluate(() => ({
  src: v.src, paused: v.paused, time: v.currentTime, muted: v.muted, volume: v.volume, slider: vol.valueAsNumber,
  rate: v.playbackRate, speed: speed.value, url: document.getElementById('url').value, loop: v.loop,
  full: document.fullscreenElement?.id ?? null, tracks: v.textTracks.length, error: v.error?.code ?? null,
}));

/// Asserts the state `want`; where the video played meanwhile its position may have moved on
/// by up to 2 s.
function expect_state(got, want, why) {
  const g = { ...got };
  if (g.time >= want.time && g.time < want.time + 2) g.time = want.time;
  assert.deepEqual(g, want, why);
}

/// The page with the 30 s local clip chosen, paused at 12 s, the focus on nothing.
async function ready(t, options = {}) {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1440, height: 900 }, ...options });
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.duration === 30 && !v.paused);
  await page.evaluate(() => new Promise((done) => { v.pause(); v.onseeked = done; v.currentTime = 12; }));
  await page.evaluate(() => document.activeElement?.blur());
  return { page, seen, start: await state(page) };
}

/// Dispatches dragenter, dragover and drop on the stage carrying `data` (type to text) and
/// `files` ([name, text]); waits `settle` ms for anything the drop started.
async function drop(page, data, files = []) {
  await page.evaluate(([data, files]) => {
    const dt = new DataTransfer();
    for (const [type, text] of Object.entries(data)) dt.setData(type, text);
    for (const [name, text, type] of files) dt.items.add(new File([text], name, { type }));
    for (const type of ['dragenter', 'dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, [data, files]);
}

/// Resolves once the page has had `ms` of its own time: a load that a drop started has begun.
const settle = (page, ms = 700) => page.evaluate((n) => new Promise((done) => setTimeout(done, n)), ms);

// [what is dropped, the data, the files]: none of these is a video, a subtitle file with
// cues or a web, file or object address, so the video plays on as it was.
const NOT_VIDEOS = [
  ['a text file', {}, [['notes.txt', 'hello', 'text/plain']]],
  ['a picture', {}, [['frame.png', '\x89PNG', 'image/png']]],
  ['a subtitle file without a cue', {}, [['empty.srt', 'not a subtitle at all', '']]],
  ['a picture with its file address', { 'text/uri-list': 'file:///home/me/frame.png' }, [['frame.png', '\x89PNG', 'image/png']]],
  ['a plain text', { 'text/plain': 'hello world' }, []],
  ['a plain text holding an address among words', { 'text/plain': `see https://${CLIP_HOST}/vids/other.mp4 here` }, []],
  ['a data address', { 'text/uri-list': 'data:video/mp4;base64,AAAA' }, []],
  ['a data address as plain text', { 'text/plain': 'data:text/plain,hello' }, []],
  ['a script address', { 'text/plain': 'javascript:alert(1)' }, []],
  ['the address a blocked script becomes', { 'text/uri-list': 'about:blank#blocked' }, []],
];

for (const [what, data, files] of NOT_VIDEOS) {
  test(`a drop of ${what} leaves the video as it was`, async (t) => {
    const { page, start } = await ready(t);
    await drop(page, data, files);
    await settle(page);
    expect_state(await state(page), start);
  });
}

// [what is dropped, the address that loads]: a plain text that is exactly one address loads.
const ADDRESSES = [
  ['a web address as plain text', `https://${CLIP_HOST}/vids/other.mp4`],
  ['a file address as plain text', 'file:///home/me/clip.mp4'],
];
for (const [what, address] of ADDRESSES) {
  test(`a drop of ${what} loads it`, async (t) => {
    const { page } = await ready(t);
    await drop(page, { 'text/plain': address });
    await page.wait_for((a) => v.src === a && document.getElementById('url').value === a, address);
  });
}

test('a drag that starts inside the page is no drop, whatever it carries', async (t) => {
  const { page, start } = await ready(t);
  await page.evaluate((link) => {
    const dt = new DataTransfer();
    dt.setData('text/uri-list', link);
    dt.setData('text/plain', link);
    const note = document.getElementById('note');
    note.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt }));
    for (const type of ['dragenter', 'dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    note.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
  }, `https://${CLIP_HOST}/vids/other.mp4`);
  await settle(page);
  expect_state(await state(page), start);
  // The next drop, from outside, counts again.
  await drop(page, { 'text/uri-list': `https://${CLIP_HOST}/vids/other.mp4` });
  await page.wait_for((a) => v.src === a, `https://${CLIP_HOST}/vids/other.mp4`);
});

test('the note selected and dragged 60 px with the mouse leaves the video as it was', { skip: ENGINE !== 'chromium' && 'only Chromium\'s driver turns a mouse drag into a drag and drop' }, async (t) => {
  const { page, start } = await ready(t);
  const box = await page.evaluate(() => {
    const note = document.getElementById('note'), range = document.createRange();
    range.selectNodeContents(note);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const r = note.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + 8 };
  });
  await page.drag([box.x, box.y], [box.x + 60, box.y]);
  await settle(page);
  expect_state(await state(page), start, 'the drag of the selection left the video alone');
});

// [keys, what changes from the start, where the video's volume stands first]: the volume keys
// step from the video's own volume, which the slider then shows.
const VOLUME = [
  [['ArrowUp'], { slider: 1, volume: 1 }, null],
  [['ArrowDown'], { slider: 0.95, volume: 0.95 }, null],
  [['ArrowUp'], { slider: 0.35, volume: 0.35 }, 0.3],
  [['ArrowDown', 'ArrowDown'], { slider: 0.2, volume: 0.2 }, 0.3],
];
for (const [keys, change, first] of VOLUME) {
  test(`keys ${keys.join(' ')} with the video at volume ${first ?? 'the start'}: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t);
    if (first !== null) await page.evaluate((x) => { v.volume = x; }, first);
    for (const k of keys) await page.keys(k);
    expect_state(await state(page), { ...start, ...change });
  });
}

/// The middle of the element at `sel`, in the window.
const middle = (page, sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; }, sel);

// [the control clicked with the mouse, the keys then, what changes from the start]: the click
// does what it does, and the keys after it are the page's, not the clicked control's.
const CLICKED = [
  ['#fwd', ['Space'], { time: 22, paused: false }],
  ['#fwd', ['k', 'k'], { time: 22 }],
  ['#back', ['ArrowRight'], { time: 12 }],
  ['#load', ['Space'], { paused: false }],
  ['#vol', ['ArrowRight'], { time: 22 }],
  ['#vol', ['Home'], { time: 0 }],
  ['#speed', ['Escape', 'ArrowRight'], { time: 22 }],
  ['#theme', ['Escape', 'ArrowDown'], { slider: 0.95, volume: 0.95 }],
];
for (const [sel, keys, change] of CLICKED) {
  test(`a click on ${sel}, then ${keys.join(' ')}: the page's keys act`, async (t) => {
    const { page, start } = await ready(t);
    await page.click_at(...await middle(page, sel));
    const clicked = await state(page);
    for (const k of keys) await page.keys(k);
    // The slider takes the clicked value, the rest is the click's and the keys' own.
    const want = sel === '#vol' ? { ...start, slider: clicked.slider, volume: clicked.volume, ...change } : { ...start, ...change };
    expect_state(await state(page), want, `after the click: ${JSON.stringify(clicked)}`);
  });
}

test('a control reached by Tab keeps its own keys: Space presses the button, arrows move the slider', async (t) => {
  const { page, start } = await ready(t);
  await page.click_at(...await middle(page, '#play'));
  await page.keys('Space');
  await page.keys('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'back');
  await page.keys('Space');
  const got = await state(page);
  expect_state(got, { ...start, time: 2 }, 'Space pressed -10s, which the Tab reached');
});

test('a click into the address field leaves its typing to it', async (t) => {
  const { page, start } = await ready(t);
  await page.click_at(...await middle(page, '#url'));
  for (const k of ['k', 'm', 'Space', '5']) await page.keys(k);
  expect_state(await state(page), { ...start, url: 'km 5' });
});

// [key held, how many key events, what changes]: a toggle acts once however long it is held; a
// seek or a volume step acts on each repeat.
const HELD = [
  ['Space', 10, { paused: false }],
  ['k', 10, { paused: false }],
  ['m', 10, { muted: false }],
  ['ArrowLeft', 2, { time: 0 }],
  ['ArrowDown', 4, { slider: 0.8, volume: 0.8 }],
];
for (const [key, n, change] of HELD) {
  test(`${key} held for ${n} key events: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t);
    await page.evaluate(() => { window.downs = 0; document.addEventListener('keydown', () => { window.downs++; }); });
    for (let i = 0; i < n; i++) await page.key_down(key);
    await page.key_up(key);
    assert.equal(await page.evaluate(() => window.downs), n, 'every key event reached the page');
    expect_state(await state(page), { ...start, ...change });
  });
}

/// Dispatches a keydown and keyup as a layout other than the Latin one sends them.
const layout_key = (page, key, code, shift = false) => page.evaluate(([key, code, shiftKey]) => {
  for (const type of ['keydown', 'keyup']) document.body.dispatchEvent(new KeyboardEvent(type, { key, code, shiftKey, bubbles: true, cancelable: true }));
}, [key, code, shift]);

// [layout, key, code, what changes]: a letter of another script acts as the Latin letter of
// its key; a sign that is no letter keeps its own meaning wherever it sits.
const LAYOUTS = [
  ['Russian', 'л', 'KeyK', { paused: false }],
  ['Russian', 'ь', 'KeyM', { muted: false }],
  ['Russian', 'д', 'KeyL', { time: 22 }],
  ['Russian', 'о', 'KeyJ', { time: 2 }],
  ['Greek', 'κ', 'KeyK', { paused: false }],
  ['Greek', 'μ', 'KeyM', { muted: false }],
  ['Latin', 'k', 'KeyK', { paused: false }],
];
for (const [layout, key, code, change] of LAYOUTS) {
  test(`${layout} layout, key ${key} on ${code}: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t);
    await layout_key(page, key, code);
    expect_state(await state(page), { ...start, ...change });
  });
}

test('French layout: "?" on KeyM opens the key list and leaves the sound alone', async (t) => {
  const { page, start } = await ready(t);
  await layout_key(page, '?', 'KeyM', true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('dialog[open]').length), 1);
  expect_state(await state(page), start);
});

test('F enters full screen and F again leaves it', async (t) => {
  const { page } = await ready(t);
  await page.keys('f');
  await page.wait_for(() => document.fullscreenElement?.id === 'stage');
  await page.keys('f');
  await page.wait_for(() => document.fullscreenElement === null);
  await page.keys('f');
  await page.wait_for(() => document.fullscreenElement?.id === 'stage');
});

test('Tab onto the video: the page\'s keys act there, and the next Tab goes on to the side panel', async (t) => {
  const { page, start } = await ready(t);
  await page.evaluate(() => document.getElementById('theme').focus());
  const way = [];
  for (let i = 0; i < 8 && way.at(-1) !== 'VIDEO'; i++) {
    await page.keys('Tab');
    way.push(await page.evaluate(() => document.activeElement.tagName));
  }
  assert.equal(way.at(-1), 'VIDEO', `the way: ${way.join(', ')}`);
  await page.keys('ArrowRight');
  await page.keys('m');
  expect_state(await state(page), { ...start, time: 22, muted: false }, 'the keys on the video');
  await page.keys('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'item', 'Tab left the video');
  await page.keys('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'v', 'Shift+Tab came back to the video');
  await page.keys('ArrowLeft');
  expect_state(await state(page), { ...start, time: 12, muted: false }, 'the keys on the video after Shift+Tab');
});

/// Installed before load: keeps the media session's action handlers in window.actions.
function record_actions() {
  const set_action = MediaSession.prototype.setActionHandler;
  window.actions = {};
  MediaSession.prototype.setActionHandler = function (action, handler) { window.actions[action] = handler; return set_action.call(this, action, handler); };
}

// [action, its details, what changes from the start]
const SESSION = [
  ['seekforward', { seekOffset: 5 }, { time: 17 }],
  ['seekbackward', { seekOffset: 5 }, { time: 7 }],
  ['seekforward', {}, { time: 22 }],
  ['seekbackward', { seekOffset: 20 }, { time: 0 }],
  ['stop', {}, { time: 0 }],
];
for (const [action, details, change] of SESSION) {
  test(`the media session's ${action} ${JSON.stringify(details)}: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t, { before_load: (p) => p.init_script(record_actions) });
    await page.evaluate(([a, d]) => window.actions[a]({ action: a, ...d }), [action, details]);
    expect_state(await state(page), { ...start, ...change });
  });
}

test('the media session\'s stop pauses a playing video at the start', async (t) => {
  const { page, start } = await ready(t, { before_load: (p) => p.init_script(record_actions) });
  await page.evaluate(() => v.play());
  await page.evaluate(() => window.actions.stop({ action: 'stop' }));
  expect_state(await state(page), { ...start, time: 0 });
});
