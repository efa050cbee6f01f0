// Drops on the player and its media session, read back from the video after each step: a
// dropped file plays as the file chooser plays it, a dropped link loads as Load does, other drops
// change nothing, and no drop takes the browser away from the page; the media session's title,
// its actions driving the video and the position it is told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { CLIP_HOST, YT_HOST, ENGINE, suite_context, media, visit, wait_playing, next_seen } from './harness.mjs';

const ctx = suite_context();

const direct = `https://${CLIP_HOST}/vids/other.mp4`;
const EMBED = `https://${YT_HOST}/embed/dQw4w9WgXcQ?autoplay=1&mute=1`;

/// What a drop may change: the video's source and state, the address field, the file input,
/// the stage, and the page's own address.
const state = (page) => page.evaluate(() => ({
  src: v.src, paused: v.paused, url: document.getElementById('url').value,
  file: document.getElementById('file').files[0]?.name ?? null,
  stage: [...document.getElementById('stage').children].map((c) => c.tagName), address: location.href,
}));

/// Dispatches dragenter, dragover and drop on the element at `sel` carrying `data` (type to
/// text) and, when given, a file of `bytes` (base64) named `name`; returns whether the page
/// cancelled dragover and drop, which keeps the browser from opening what was dropped.
function synthetic_drop(page, sel, data, file) {
  return page.evaluate(([sel, data, file]) => {
    const dt = new DataTransfer();
    for (const [type, text] of Object.entries(data)) dt.setData(type, text);
    if (file) dt.items.add(new File([Uint8Array.from(atob(file.bytes), (c) => c.charCodeAt(0))], file.name, { type: 'video/mp4' }));
    const target = document.querySelector(sel);
    const cancelled = {};
    for (const type of ['dragenter', 'dragover', 'drop']) {
      cancelled[type] = !target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    }
    return [cancelled.dragover, cancelled.drop];
  }, [sel, data, file]);
}

const long_file = () => ({ name: 'long.mp4', bytes: readFileSync(media().long).toString('base64') });

// [where, data carried, with the 30 s file?, what the drop leads to: 'file', a source the
// address field and video take, 'embed', or null for nothing]
const DROPS = [
  ['#stage', {}, true, 'file'],
  ['#panel', {}, true, 'file'],
  ['#equnique', { 'text/uri-list': direct }, true, 'file'],
  ['#stage', { 'text/uri-list': direct }, false, direct],
  ['#stage', { 'text/uri-list': `# a comment\r\n${direct}\r\nhttps://${CLIP_HOST}/vids/second.mp4` }, false, direct],
  ['.bar', { 'text/plain': `  ${direct}\n` }, false, direct],
  ['#stage', { 'text/uri-list': direct, 'text/plain': `https://${CLIP_HOST}/vids/plain.mp4` }, false, direct],
  ['#url', { 'text/uri-list': 'https://youtu.be/dQw4w9WgXcQ' }, false, 'embed'],
  ['#stage', { 'text/html': '<b>bold</b>' }, false, null],
  ['#stage', { 'text/plain': '   ' }, false, null],
  ['#stage', {}, false, null],
];

for (const [where, data, with_file, leads] of DROPS) {
  test(`a drop on ${where} of ${JSON.stringify(data)}${with_file ? ' and a file' : ''}: ${leads ?? 'nothing'}`, async (t) => {
    const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url);
    await wait_playing(page);
    const start = await state(page);
    const mark = seen.requests.length;
    assert.deepEqual(await synthetic_drop(page, where, data, with_file ? long_file() : null), [true, true], 'dragover and drop cancelled');
    if (leads === 'file') {
      await page.wait_for(() => v.src.startsWith('blob:') && v.duration === 30 && !v.paused && v.currentTime > 0);
      const got = await state(page);
      assert.deepEqual(got, { ...start, src: got.src, file: 'long.mp4' });
    } else if (leads === 'embed') {
      await next_seen(seen.requests, mark, (u) => u === EMBED);
      assert.deepEqual(await state(page), { ...start, url: data['text/uri-list'], paused: true, stage: ['IFRAME'] });
    } else if (leads) {
      await page.wait_for((src) => v.src === src && !v.paused && v.currentTime > 0, leads);
      assert.deepEqual(await state(page), { ...start, src: leads, url: leads });
    } else {
      assert.deepEqual(await state(page), start);
    }
    assert.deepEqual(seen.outside, [], 'nothing else asked for');
  });
}

// A drag from outside the browser, as the system delivers it to the page; Chromium's driver can
// send one. A desktop browser opens an uncancelled drop in the tab, which the page prevents by
// cancelling dragover and drop (the synthetic drops above read that back); headless Chromium
// never opens a drop itself, so here the page's address is only read back, not at stake.
const OS_DROPS = [
  ['a file', () => ({ files: [media().long] }), 'file'],
  ['a link', () => ({ items: [{ mimeType: 'text/uri-list', data: direct }] }), direct],
];
for (const [what, data, leads] of OS_DROPS) {
  test(`a drop of ${what} from outside the browser plays it and leaves the page where it is`, { skip: ENGINE !== 'chromium' && 'only Chromium\'s driver delivers a drop from outside' }, async (t) => {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url);
    await wait_playing(page);
    const start = await state(page);
    const [x, y] = await page.evaluate(() => { const r = document.getElementById('stage').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
    await page.os_drop(x, y, data());
    if (leads === 'file') await page.wait_for(() => v.src.startsWith('blob:') && v.duration === 30 && !v.paused);
    else await page.wait_for((src) => v.src === src && !v.paused, leads);
    const got = await state(page);
    assert.equal(got.address, start.address, 'the page stays');
    assert.deepEqual(got, leads === 'file' ? { ...start, src: got.src, file: 'long.mp4' } : { ...start, src: leads, url: leads });
  });
}

/// Installed before load: keeps the media session's action handlers in window.actions and
/// every position given to it in window.positions, passing each call on to the browser.
function record_session() {
  const ms = MediaSession.prototype;
  const set_action = ms.setActionHandler;
  const set_position = ms.setPositionState;
  window.actions = {};
  window.positions = [];
  ms.setActionHandler = function (action, handler) { window.actions[action] = handler; return set_action.call(this, action, handler); };
  ms.setPositionState = function (p) { window.positions.push(p ? { ...p } : null); return set_position.call(this, p); };
}

test('the engine has a media session, and the page gives it every action it offers', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { before_load: (p) => p.init_script(record_session) });
  assert.deepEqual(await page.evaluate(() => Object.keys(window.actions).sort()), ['pause', 'play', 'seekbackward', 'seekforward', 'seekto', 'stop']);
});

/// The page with the 30 s clip chosen, paused at 12 s, its media session recorded.
async function session_ready(t) {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url, { before_load: (p) => p.init_script(record_session) });
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.duration === 30 && !v.paused);
  await page.evaluate(() => new Promise((done) => { v.pause(); v.onseeked = done; v.currentTime = 12; }));
  return { page, seen };
}

// [action, its details, what the video shows afterwards]
const ACTIONS = [
  ['play', {}, { paused: false }],
  ['pause', {}, { paused: true, time: 12 }],
  ['seekbackward', {}, { paused: true, time: 2 }],
  ['seekforward', {}, { paused: true, time: 22 }],
  ['seekto', { seekTime: 7.5 }, { paused: true, time: 7.5 }],
];
for (const [action, details, want] of ACTIONS) {
  test(`the media session's ${action} drives the video`, async (t) => {
    const { page } = await session_ready(t);
    await page.evaluate(([a, d]) => window.actions[a]({ action: a, ...d }), [action, details]);
    const got = await page.evaluate(() => ({ paused: v.paused, time: v.currentTime }));
    if (!want.paused) assert.ok(!got.paused && got.time >= 12 && got.time < 14, JSON.stringify(got));
    else assert.deepEqual(got, want);
  });
}

test('play on a playing video and pause on a paused one leave it as it is', async (t) => {
  const { page } = await session_ready(t);
  await page.evaluate(() => window.actions.pause({ action: 'pause' }));
  assert.equal(await page.evaluate(() => v.paused), true);
  await page.evaluate(() => v.play());
  await page.evaluate(() => window.actions.play({ action: 'play' }));
  assert.equal(await page.evaluate(() => v.paused), false);
});

test('the position state follows jumps, rate and play', async (t) => {
  const { page } = await session_ready(t);
  const last = () => page.evaluate(() => [window.positions.at(-1), navigator.mediaSession.playbackState]);
  assert.deepEqual(await last(), [{ duration: 30, playbackRate: 1, position: 12 }, 'paused']);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('>');
  await page.wait_for(() => window.positions.at(-1).playbackRate === 1.5);
  assert.deepEqual(await last(), [{ duration: 30, playbackRate: 1.5, position: 12 }, 'paused']);
  await page.keys('5');
  await page.wait_for(() => window.positions.at(-1).position === 15);
  await page.keys('k');
  await page.wait_for(() => navigator.mediaSession.playbackState === 'playing');
  const [p] = await last();
  assert.ok(p.duration === 30 && p.playbackRate === 1.5 && p.position >= 15 && p.position < 17, JSON.stringify(p));
});

// [how the source comes, the title then]
const TITLES = [
  ['the demo clip', null, 'Big Buck Bunny'],
  ['a local file', async (page) => { await page.set_files('#file', [media().long]); }, 'long.mp4'],
  ['a loaded address', async (page) => { await page.fill('#url', `https://${CLIP_HOST}/vids/My%20clip.mp4?x=1#t=2`); await page.click('#load'); }, 'My clip.mp4'],
  ['a dropped link', (page) => synthetic_drop(page, '#stage', { 'text/uri-list': `https://${CLIP_HOST}/a/b/dropped.webm` }), 'dropped.webm'],
  ['a dropped file', (page) => synthetic_drop(page, '#stage', {}, long_file()), 'long.mp4'],
];
for (const [how, load, title] of TITLES) {
  test(`the media session's title for ${how}: ${title}`, async (t) => {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url);
    await wait_playing(page);
    if (load) await load(page);
    await page.wait_for((want) => navigator.mediaSession.metadata?.title === want, title);
  });
}
