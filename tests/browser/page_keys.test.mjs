// The player's keys and Enter in the address field, read back from the video after each step:
// every key of the table, the focus and modifiers that leave a key to the browser, Space that
// never scrolls, the keys after a YouTube frame took the stage, and Enter that loads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLIP_HOST, YT_HOST, suite_context, media, visit, next_seen } from './harness.mjs';

const ctx = suite_context();

/// Everything a key may change: the video, the volume slider and speed chooser, full screen, the
/// page's scroll and the note.
const state = (page) => page.evaluate(() => ({
  paused: v.paused, time: v.currentTime, muted: v.muted, volume: v.volume, slider: vol.valueAsNumber,
  rate: v.playbackRate, speed: speed.value, full: document.fullscreenElement?.id ?? null, scroll: scrollY,
  note: document.getElementById('note').textContent,
}));

/// Asserts that `got` is the state `want`; where the video played meanwhile (`played`, or it
/// plays now) its position may have moved on by up to 2 s, and the scroll is left out where the
/// focus moved (a field scrolls itself into view as it is typed into).
function expect_state(got, want, { scroll = true, played = false } = {}) {
  const g = { ...got }, w = { ...want };
  if ((played || !g.paused) && g.time >= w.time && g.time < w.time + 2) g.time = w.time;
  if (!scroll) { delete g.scroll; delete w.scroll; }
  assert.deepEqual(g, w);
}

/// The page with the 30 s local clip chosen, paused at 12 s, the focus on nothing; returns the
/// page and its state then. A window shorter than the page, so that it can scroll.
async function ready(t) {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1440, height: 700 } });
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.duration === 30 && !v.paused);
  await page.evaluate(() => new Promise((done) => { v.pause(); v.onseeked = done; v.currentTime = 12; }));
  await page.evaluate(() => document.activeElement?.blur());
  const start = await state(page);
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight + 600), 'the page can scroll');
  return { page, seen, start };
}

/// Presses `keys` in order with the focus on `focus` (a selector; null: nothing).
async function press_all(page, focus, keys) {
  for (const key of keys) {
    await page.evaluate((sel) => { if (sel) document.querySelector(sel).focus({ preventScroll: true }); else document.activeElement?.blur(); }, focus);
    await page.keys(key);
  }
}

const repeat = (key, n) => Array(n).fill(key);

// [keys pressed with the focus on nothing, what changes from the start state]. The start:
// paused at 12 s of 30, muted, the slider at .8 with the video at the browser's volume 1,
// speed "1", not full screen, not scrolled. The volume keys step from the video's volume.
const KEYS = [
  [['Space'], { paused: false }],
  [['k'], { paused: false }],
  [['Shift+K'], { paused: false }],
  [['k', 'k'], {}],
  [['ArrowLeft'], { time: 2 }],
  [['j'], { time: 2 }],
  [['ArrowLeft', 'ArrowLeft'], { time: 0 }],
  [['ArrowRight'], { time: 22 }],
  [['l'], { time: 22 }],
  [['ArrowUp'], { slider: 1, volume: 1 }],
  [['ArrowDown'], { slider: 0.95, volume: 0.95 }],
  [['ArrowDown', 'ArrowDown', 'ArrowUp'], { slider: 0.95, volume: 0.95 }],
  [repeat('ArrowDown', 19), { slider: 0.05, volume: 0.05 }],
  [repeat('ArrowDown', 21), { slider: 0, volume: 0 }],
  [['m'], { muted: false }],
  [['m', 'm'], {}],
  [['m', 'ArrowDown'], { muted: false, slider: 0.95, volume: 0.95 }],
  [['f'], { full: 'stage' }],
  ...[...'0123456789'].map((n) => [[n], { time: 3 * n }]),
  [['Home'], { time: 0 }],
  [['End'], { time: 30 }],
  [['<'], { speed: '.5', rate: 0.5 }],
  [['>'], { speed: '1.5', rate: 1.5 }],
  [repeat('<', 3), { speed: '.25', rate: 0.25 }],
  [repeat('>', 3), { speed: '2', rate: 2 }],
];

for (const [keys, change] of KEYS) {
  test(`keys ${keys.join(' ')}: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t);
    await press_all(page, null, keys);
    if (change.full) await page.wait_for(() => document.fullscreenElement !== null);
    expect_state(await state(page), { ...start, ...change }, { played: keys.some((k) => /^(Space|k|Shift\+K)$/.test(k)) });
  });
}

// [focus, keys, what changes]: a form field keeps its keys (the volume slider moves by its own
// arrows and Home, once), a focused button keeps Space and Enter, which press it, and takes the
// other keys of the table.
const ITEM = '#panel > .item:nth-of-type(2)';
const FOCUS = [
  ['#url', ['k', 'm', '5', 'f', 'Space', 'ArrowLeft', 'Home'], {}],
  ['#speed', ['k', 'm', '5', 'f'], {}],
  ['#theme', ['k', '5', 'f'], {}],
  ['#skin', ['k', '5', 'j'], {}],
  ['#vol', ['k', 'm', '5', 'f', 'Home'], { slider: 0, volume: 0 }],
  ['#vol', ['ArrowUp'], { slider: 0.85, volume: 0.85 }],
  ['#file', ['k', 'm', '5', 'f'], {}],
  ['#equnique input', ['ArrowUp', 'k', 'm', '5', 'Home'], {}],
  ['#back', ['Space'], { time: 2 }],
  ['#back', ['Enter'], { time: 2 }],
  ['#play', ['Space'], { paused: false }],
  [ITEM, ['Space'], { note: 'Switcher — active' }],
  ['#back', ['k'], { paused: false }],
  [ITEM, ['ArrowRight'], { time: 22 }],
];

for (const [focus, keys, change] of FOCUS) {
  test(`focus on ${focus}, keys ${keys.join(' ')}: ${JSON.stringify(change)}`, async (t) => {
    const { page, start } = await ready(t);
    await press_all(page, focus, keys);
    expect_state(await state(page), { ...start, ...change }, { scroll: false });
  });
}

// [modifier held, keys]: with Ctrl, Alt or Meta the key is the browser's, and the video stays.
const MODIFIERS = [
  ['Control', ['k', 'm', '5', 'ArrowRight']],
  ['Alt', ['k', 'm', '5', 'ArrowUp']],
  ['Meta', ['k', 'm', '5', 'End']],
];

for (const [modifier, keys] of MODIFIERS) {
  test(`${modifier} held, keys ${keys.join(' ')}: the video stays as it was`, async (t) => {
    const { page, start } = await ready(t);
    await press_all(page, null, keys.map((k) => `${modifier}+${k}`));
    const { scroll: _scroll, ...got } = await state(page);
    const { scroll: _s, ...want } = start;
    assert.deepEqual(got, want);
  });
}

test('Space plays and pauses without scrolling the page', async (t) => {
  const { page, start } = await ready(t);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('Space');
  expect_state(await state(page), { ...start, paused: false });
  await page.keys('Space');
  const { time, ...got } = await state(page);
  const { time: at, ...want } = start;
  assert.deepEqual(got, want);
  assert.ok(time >= at && time < at + 2, `paused again near ${at}: ${time}`);
  // PageDown still scrolls: the page could move, and Space did not move it.
  await page.keys('PageDown');
  await page.wait_for(() => scrollY > 0);
});

const ID = 'dQw4w9WgXcQ';
const EMBED = `https://${YT_HOST}/embed/${ID}?autoplay=1&mute=1`;

test('with a YouTube frame on the stage, the keys act on the removed video as the buttons do', async (t) => {
  const { page, seen, start } = await ready(t);
  const mark = seen.requests.length;
  await page.fill('#url', `https://youtu.be/${ID}`);
  await page.click('#load');
  await next_seen(seen.requests, mark, (u) => u === EMBED);
  assert.equal(await page.evaluate(() => v.isConnected), false);
  await press_all(page, null, ['k', 'ArrowRight', 'm', '>']);
  expect_state(await state(page), { ...start, paused: false, time: 22, muted: false, speed: '1.5', rate: 1.5 }, { scroll: false });
  await press_all(page, null, ['f']);
  await page.wait_for(() => document.fullscreenElement !== null);
  assert.deepEqual(await page.evaluate(() => [document.fullscreenElement.id, [...document.fullscreenElement.children].map((c) => c.tagName)]), ['stage', ['IFRAME']]);
  assert.equal(await page.evaluate(() => v.isConnected), false, 'the video stays off the stage');
});

// [text typed, then Enter: the video's new source, or the YouTube frame (null: nothing)]
const direct = `https://${CLIP_HOST}/vids/other.mp4`;
const ENTER = [
  [direct, { src: direct }],
  [`  ${direct}  `, { src: direct }],
  [`https://www.youtube.com/watch?v=${ID}`, { embed: EMBED }],
  ['   ', null],
];

for (const [text, want] of ENTER) {
  test(`Enter in the address field with ${JSON.stringify(text)} loads as Load does`, async (t) => {
    const { page, seen } = await ready(t);
    const before_ = await page.evaluate(() => v.src);
    await page.fill('#url', text);
    const mark = seen.requests.length;
    await page.press('#url', 'Enter');
    if (want?.src) {
      await page.wait_for((src) => v.src === src && !v.paused && v.currentTime > 0, want.src);
      assert.equal(await next_seen(seen.requests, mark, (u) => u === want.src), want.src);
    } else if (want?.embed) {
      await next_seen(seen.requests, mark, (u) => u === want.embed);
      assert.deepEqual(await page.evaluate(() => [...stage.children].map((c) => c.src)), [want.embed]);
    } else {
      assert.equal(await page.evaluate(() => v.src), before_, 'nothing loaded');
      assert.equal(await page.evaluate(() => v.isConnected), true);
    }
    assert.deepEqual(seen.outside, [], 'nothing else asked for');
  });
}
