// The player with the files people have, read back from the video after each step: subtitle
// files dropped alone, with the video or among several, in their encodings and forms; several
// videos as a queue; a portrait clip on the screen; frame steps; and the key list on "?".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, copyFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { ENGINE, suite_context, media, make_clip, visit, wait_playing } from './harness.mjs';
import { KEYS } from '../../tools/page/keys.mjs';

const ctx = suite_context();

/// A file for a drop: its name, its bytes (a string is UTF-8) and its type.
const bytes_of = (body) => Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
const file_of = (name, body, type = '') => ({ name, bytes: bytes_of(body).toString('base64'), type });
const video_file = (name, path) => file_of(name, readFileSync(path), 'video/mp4');

/// Dispatches dragenter, dragover and drop on the stage carrying `files`, in the given order.
function drop_files(page, files) {
  return page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([Uint8Array.from(atob(f.bytes), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    for (const type of ['dragenter', 'dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, files);
}

/// The page's subtitle tracks as the engine lists them: [kind, label, mode, cues].
const tracks = (page) => page.evaluate(() => [...v.textTracks].map((t) => [t.kind, t.label, t.mode, t.cues?.length ?? 0]));

/// Seeks to `time` and waits until the showing track's active cue is `text` (null: none).
async function cue_at(page, time, text) {
  await page.evaluate((s) => new Promise((done) => { v.pause(); v.onseeked = done; v.currentTime = s; }), time);
  await page.wait_for((want) => {
    const t = [...v.textTracks].find((x) => x.mode === 'showing');
    const active = t ? [...t.activeCues].map((c) => c.text) : [];
    return want === null ? active.length === 0 : active.length === 1 && active[0] === want;
  }, text, 10000).catch(async (e) => {
    const seen = await page.evaluate(() => [...v.textTracks].map((t) => ({ label: t.label, mode: t.mode, active: t.activeCues ? [...t.activeCues].map((c) => c.text) : null, time: v.currentTime })));
    throw new Error(`no cue ${JSON.stringify(text)} at ${time} s: ${JSON.stringify(seen)}\n${e.message}`);
  });
}

const SRT = '1\r\n00:00:01,000 --> 00:00:02,500\r\nGrüße aus Köln\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n<i>zwei</i>\r\nZeilen';
const SRT_BOM = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(SRT, 'utf8')]);
const SRT_1252 = Buffer.from('1\n00:00:01,000 --> 00:00:02,500\nCafé, naïve\n', 'latin1');
const VTT = 'WEBVTT\n\nNOTE made by hand\n\nfirst\n00:01.000 --> 00:02.500 line:0 position:20% align:start size:50%\nAt the top\n\n00:03.000 --> 00:04.000\nBelow';

/// The page playing the 30 s clip chosen as `long.mp4`.
async function playing_long(t) {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url);
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.duration === 30 && !v.paused);
  return { page, seen };
}

// [what is dropped onto the 30 s clip playing as long.mp4, the track that shows, its number of
// cues, the cue at 1.5 s]. Videos come from the 30 s clip under new names.
const SUBTITLES = [
  ['an SRT with CRLF lines and a byte-order mark, alone', () => [file_of('long.srt', SRT_BOM)], 'long.srt', 2, 'Grüße aus Köln'],
  ['an SRT in windows-1252, alone', () => [file_of('old.srt', SRT_1252)], 'old.srt', 1, 'Café, naïve'],
  ['a WebVTT file with a note and cue settings, alone', () => [file_of('film.vtt', VTT, 'text/vtt')], 'film.vtt', 2, 'At the top'],
  ['a video with its SRT', () => [video_file('film.mp4', media().long), file_of('film.srt', SRT)], 'film.srt', 2, 'Grüße aus Köln'],
  ['an SRT, then its video, in that order', () => [file_of('film.srt', SRT), video_file('film.mp4', media().long)], 'film.srt', 2, 'Grüße aus Köln'],
  ['a video among several subtitle files', () => [file_of('other.srt', SRT_1252), file_of('film.en.vtt', VTT), video_file('film.mp4', media().long), file_of('zzz.srt', SRT)], 'film.en.vtt', 2, 'At the top'],
  ['several subtitle files alone, one named as the video', () => [file_of('a.srt', SRT_1252), file_of('long.vtt', VTT), file_of('z.srt', SRT)], 'long.vtt', 2, 'At the top'],
];

for (const [what, files, label, count, text] of SUBTITLES) {
  test(`subtitles: ${what} show ${label}`, async (t) => {
    const { page } = await playing_long(t);
    const before_ = await page.evaluate(() => v.src);
    await drop_files(page, files());
    await page.wait_for((l) => [...v.textTracks].some((x) => x.label === l && x.mode === 'showing'), label);
    const video_dropped = files().some((f) => f.type === 'video/mp4');
    const now = await page.evaluate(() => ({ src: v.src, file: document.getElementById('file').files[0].name }));
    if (video_dropped) assert.notEqual(now.src, before_, 'the dropped video plays');
    else assert.equal(now.src, before_, 'the video stays');
    assert.deepEqual((await tracks(page)).filter((x) => x[2] === 'showing'), [['subtitles', label, 'showing', count]], 'one track shows, listed as subtitles');
    await cue_at(page, 1.5, text);
    await cue_at(page, 2.7, null);
  });
}

test('subtitles: the video\'s own captions menu lists the dropped file', { skip: ENGINE !== 'chromium' && 'only Chromium\'s driver reaches the video\'s own controls' }, async (t) => {
  const { page } = await playing_long(t);
  assert.deepEqual(await page.captions_menu(), [], 'no entries before');
  await drop_files(page, [file_of('long.srt', SRT)]);
  await page.wait_for(() => v.textTracks[0]?.mode === 'showing');
  assert.deepEqual(await page.captions_menu(), ['Off', 'long.srt']);
});

test('subtitles: WebVTT cue settings reach the cue', async (t) => {
  const { page } = await playing_long(t);
  await drop_files(page, [file_of('film.vtt', VTT)]);
  await page.wait_for(() => v.textTracks.length === 1 && v.textTracks[0].cues?.length === 2);
  const cue = await page.evaluate(() => { const c = v.textTracks[0].cues[0]; return { id: c.id, line: c.line, snap: c.snapToLines, position: c.position, align: c.align, size: c.size, start: c.startTime, end: c.endTime }; });
  assert.deepEqual(cue, { id: '', line: 0, snap: true, position: 20, align: 'start', size: 50, start: 1, end: 2.5 });
});

test('subtitles: C hides and shows them, G and H move them by 100 ms', async (t) => {
  const { page } = await playing_long(t);
  await drop_files(page, [file_of('long.srt', SRT)]);
  await page.wait_for(() => v.textTracks[0]?.mode === 'showing');
  await page.evaluate(() => document.activeElement?.blur());
  const mode = () => page.evaluate(() => v.textTracks[0].mode);
  const times = () => page.evaluate(() => [...v.textTracks[0].cues].map((c) => [Math.round(c.startTime * 1000), Math.round(c.endTime * 1000)]));
  await page.keys('c');
  assert.equal(await mode(), 'hidden');
  await page.keys('c');
  assert.equal(await mode(), 'showing');
  for (const k of ['h', 'h', 'h']) await page.keys(k);
  assert.deepEqual(await times(), [[1300, 2800], [3300, 4300]], 'three times later');
  for (const k of ['g', 'g', 'g', 'g', 'g']) await page.keys(k);
  assert.deepEqual(await times(), [[800, 2300], [2800, 3800]], 'then five times earlier');
  await cue_at(page, 0.9, 'Grüße aus Köln');
});

test('subtitles: a new video disables the old file\'s track', async (t) => {
  const { page } = await playing_long(t);
  await drop_files(page, [file_of('long.srt', SRT)]);
  await page.wait_for(() => v.textTracks[0]?.mode === 'showing');
  await drop_files(page, [video_file('next.mp4', media().clip)]);
  await page.wait_for(() => v.duration === 10);
  await page.wait_for(() => v.textTracks[0].mode === 'disabled');
  assert.deepEqual(await tracks(page), [['subtitles', 'long.srt', 'disabled', 0]]);
});

test('subtitles: a file that cannot be read leaves the video and its track as they were', async (t) => {
  const { page } = await playing_long(t);
  await drop_files(page, [file_of('long.srt', SRT)]);
  await page.wait_for(() => v.textTracks[0]?.mode === 'showing');
  const src = await page.evaluate(() => v.src);
  await drop_files(page, [file_of('broken.srt', Buffer.from([0, 1, 2, 3, 255, 254, 0]))]);
  await page.evaluate(() => new Promise((done) => setTimeout(done, 500)));
  assert.deepEqual(await tracks(page), [['subtitles', 'long.srt', 'showing', 2]]);
  assert.equal(await page.evaluate(() => v.src), src);
});

/// Installed before load: keeps the media session's action handlers in window.actions.
function record_actions() {
  const set_action = MediaSession.prototype.setActionHandler;
  window.actions = {};
  MediaSession.prototype.setActionHandler = function (action, handler) { window.actions[action] = handler; return set_action.call(this, action, handler); };
}

/// Three clips of 2, 3 and 4 s, named so that natural order differs from the plain one.
const episodes = () => [
  video_file('ep10.mp4', make_clip('four.mp4', '160x90', 25, 4)),
  video_file('ep2.mp4', make_clip('three.mp4', '160x90', 25, 3)),
  video_file('ep1.mp4', make_clip('two.mp4', '160x90', 25, 2)),
];

/// The name of the file playing and the video's length and loop.
const now_playing = (page) => page.evaluate(() => [document.getElementById('file').files[0]?.name, Math.round(v.duration), v.loop]);
const wait_file = (page, name) => page.wait_for((n) => document.getElementById('file').files[0]?.name === n && v.duration > 0, name);

test('a queue of three dropped files: natural order, Shift+N and Shift+P, the last on to the first', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { before_load: (p) => p.init_script(record_actions) });
  await wait_playing(page);
  await drop_files(page, episodes());
  await wait_file(page, 'ep1.mp4');
  assert.deepEqual(await now_playing(page), ['ep1.mp4', 2, false], 'the first by name, not looping');
  await page.evaluate(() => document.activeElement?.blur());
  const way = [];
  for (const k of ['Shift+N', 'Shift+N', 'Shift+N', 'Shift+P', 'Shift+P']) {
    await page.keys(k);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    way.push((await now_playing(page))[0]);
  }
  assert.deepEqual(way, ['ep2.mp4', 'ep10.mp4', 'ep1.mp4', 'ep10.mp4', 'ep2.mp4']);
  await page.evaluate(() => window.actions.nexttrack({ action: 'nexttrack' }));
  await wait_file(page, 'ep10.mp4');
  await page.evaluate(() => window.actions.previoustrack({ action: 'previoustrack' }));
  await wait_file(page, 'ep2.mp4');
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata.title), 'ep2.mp4');
});

test('a queue: each clip ends into the next, and the last into the first', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await drop_files(page, episodes().slice(1));
  await wait_file(page, 'ep1.mp4');
  await page.wait_for(() => !v.paused);
  // ep1 (2 s) ends into ep2 (3 s), which ends into ep1 again.
  await wait_file(page, 'ep2.mp4');
  await page.wait_for(() => !v.paused && v.currentTime > 0);
  await page.evaluate(() => { v.currentTime = v.duration - 0.3; });
  await wait_file(page, 'ep1.mp4');
  await page.wait_for(() => !v.paused && v.currentTime > 0);
});

test('one dropped file alone loops as the demo does, and a later drop of one ends the queue', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await drop_files(page, episodes());
  await wait_file(page, 'ep1.mp4');
  await drop_files(page, [episodes()[1]]);
  await wait_file(page, 'ep2.mp4');
  assert.deepEqual(await now_playing(page), ['ep2.mp4', 3, true]);
  await page.wait_for(() => !v.paused && v.currentTime > 1);
  await page.wait_for(() => v.currentTime < 1 && !v.paused, undefined, 15000);
  assert.deepEqual(await now_playing(page), ['ep2.mp4', 3, true], 'it started again');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('Shift+N');
  assert.deepEqual(await now_playing(page), ['ep2.mp4', 3, true], 'Shift+N with one file keeps it');
});

test('a queue pairs each video with its subtitle file by name', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await drop_files(page, [...episodes(), file_of('ep2.srt', SRT), file_of('ep1.vtt', VTT)]);
  await wait_file(page, 'ep1.mp4');
  await page.wait_for(() => [...v.textTracks].some((x) => x.label === 'ep1.vtt' && x.mode === 'showing'));
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('Shift+N');
  await wait_file(page, 'ep2.mp4');
  await page.wait_for(() => [...v.textTracks].some((x) => x.label === 'ep2.srt' && x.mode === 'showing'));
  await page.keys('Shift+N');
  await wait_file(page, 'ep10.mp4');
  await page.wait_for(() => [...v.textTracks].every((x) => x.mode === 'disabled'));
});

test('a dropped folder plays its videos in name order', { skip: ENGINE !== 'chromium' && 'only Chromium\'s driver delivers a drop from outside' }, async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  const [x, y] = await page.evaluate(() => { const r = stage.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
  await page.os_drop(x, y, { files: [episode_folder()] });
  await wait_file(page, 'ep1.mp4');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('Shift+N');
  await wait_file(page, 'ep2.mp4');
  await page.keys('Shift+N');
  await wait_file(page, 'ep10.mp4');
});

/// A folder of the three episodes (one in a folder of its own) and a text file, made once.
function episode_folder() {
  const dir = join(media().dir, 'season');
  if (!existsSync(dir)) {
    mkdirSync(join(dir, 'extra'), { recursive: true });
    copyFileSync(make_clip('two.mp4', '160x90', 25, 2), join(dir, 'ep1.mp4'));
    copyFileSync(make_clip('three.mp4', '160x90', 25, 3), join(dir, 'extra', 'ep2.mp4'));
    copyFileSync(make_clip('four.mp4', '160x90', 25, 4), join(dir, 'ep10.mp4'));
    writeFileSync(join(dir, 'readme.txt'), 'not a video');
  }
  return dir;
}

/// The boxes of the video, the stage and the bar, and the video's fit, in the window.
const geometry = (page) => page.evaluate(() => {
  const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom }; };
  return { video: box(v), stage: box(stage), bar: box(document.querySelector('.bar')), fit: getComputedStyle(v).objectFit, style: v.getAttribute('style'), window: innerHeight };
});

test('a portrait clip at 1280 x 800: the video whole, the bar and the controls on screen', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1280, height: 800 } });
  await page.set_files('#file', [make_clip('portrait.mp4', '360x640', 25, 4)]);
  await page.wait_for(() => v.videoHeight === 640);
  await page.wait_for(() => v.style.objectFit === 'contain');
  const g = await geometry(page);
  assert.equal(g.fit, 'contain', JSON.stringify(g));
  assert.ok(g.bar.bottom <= 800 && g.video.bottom <= 800, `the bar and the video end inside the window: ${JSON.stringify(g)}`);
  assert.ok(g.video.height >= 480, `the video keeps its least height: ${JSON.stringify(g)}`);
  // A landscape clip afterwards looks as the demo does.
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.videoWidth === 320 && v.style.objectFit === '');
  assert.equal((await geometry(page)).fit, 'cover');
});

test('the demo\'s and a landscape clip\'s geometry stay as they were', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1280, height: 800 } });
  await page.wait_for(() => v.readyState >= 1);
  const demo = await geometry(page);
  assert.equal(demo.style, null, 'no inline style on the demo video');
  assert.equal(demo.fit, 'cover');
  // A 16:9 clip of its own, after a portrait one, takes the demo's boxes again.
  await page.set_files('#file', [make_clip('portrait.mp4', '360x640', 25, 4)]);
  await page.wait_for(() => v.style.objectFit === 'contain');
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.videoWidth === 320 && v.style.objectFit === '');
  const clip = await geometry(page);
  assert.deepEqual({ ...clip, style: null }, demo, 'the same boxes as the demo');
  assert.ok(clip.style === null || clip.style === '', `no style left behind: ${clip.style}`);
});

test('a portrait clip in full screen shows the whole picture', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1280, height: 800 } });
  await page.set_files('#file', [make_clip('portrait.mp4', '360x640', 25, 4)]);
  await page.wait_for(() => v.style.objectFit === 'contain');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keys('f');
  await page.wait_for(() => document.fullscreenElement?.id === 'stage' && v.style.maxHeight === '');
  const g = await geometry(page);
  assert.equal(g.fit, 'contain');
  assert.ok(g.video.height >= g.window - 1, `the video fills the screen's height: ${JSON.stringify(g)}`);
});

// [keys, from where, where they land, in seconds]: frame steps on a 25 fps clip.
const FRAMES = [
  [['.', '.', '.'], 2, 2.12],
  [[',', ','], 2, 1.92],
  [['.', ','], 5, 5],
  [[','], 0, 0],
];
for (const [keys, from, to] of FRAMES) {
  test(`frame steps ${keys.join(' ')} from ${from} s land at ${to} s, paused`, async (t) => {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url);
    await page.set_files('#file', [media().clip]);
    await page.wait_for(() => v.duration === 10 && !v.paused && v.currentTime > 0.5);
    // Paused first: a clip that plays on after the seek has moved a frame or more by the first
    // key on a busy machine, and the steps count from the frame shown.
    await page.evaluate((s) => new Promise((done) => { v.pause(); v.onseeked = done; v.currentTime = s; }), from);
    await page.evaluate(() => document.activeElement?.blur());
    for (const k of keys) await page.keys(k);
    const got = await page.evaluate(() => ({ paused: v.paused, time: v.currentTime }));
    assert.ok(got.paused && Math.abs(got.time - to) < 0.02, `${JSON.stringify(got)}, want ${to} within half a frame`);
  });
}

/// The key list as the page shows it: open, its name, its rows' two cells, what has the focus.
const key_list = (page) => page.evaluate(() => {
  const d = document.querySelector('dialog');
  if (!d) return null;
  const name = document.getElementById(d.getAttribute('aria-labelledby'))?.textContent;
  return { open: d.open, modal: d.matches(':modal'), name, rows: [...d.querySelectorAll('tr')].map((r) => [...r.cells].map((c) => c.textContent)), focus_inside: d.contains(document.activeElement) };
});
const frame_children = (page) => page.evaluate(() => [[...document.getElementById('playerframe').children].map((c) => c.tagName + (c.id ? `#${c.id}` : '')), [...document.body.children].map((c) => c.id || c.tagName)]);

// [how the list is closed]
const CLOSE = [
  ['Esc', (page) => page.keys('Escape')],
  ['"?" again', (page) => page.keys('Shift+?')],
  ['a click outside', (page) => page.click_at(5, 5)],
  ['its Close button', (page) => page.keys('Enter')],
];
for (const [how, close] of CLOSE) {
  test(`"?" lists every key of the table; ${how} closes the list`, async (t) => {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url);
    await wait_playing(page);
    const frame = await frame_children(page);
    await page.evaluate(() => document.getElementById('back').focus());
    await page.keys('Shift+?');
    const list = await key_list(page);
    assert.deepEqual(list, { open: true, modal: true, name: 'Keys', rows: KEYS.map((r) => [r.shown, r.does]), focus_inside: true });
    // Focus stays inside, and the page's keys rest while it is open.
    const paused = await page.evaluate(() => v.paused);
    for (const k of ['Tab', 'Tab', 'k']) await page.keys(k);
    assert.equal((await key_list(page)).focus_inside, true, 'Tab stays in the list');
    assert.equal(await page.evaluate(() => v.paused), paused, 'k did nothing');
    await close(page);
    await page.wait_for(() => !document.querySelector('dialog'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'back', 'the focus came back');
    assert.deepEqual(await frame_children(page), frame, 'the frame and the body hold what they held');
  });
}

test('the controls that have keys name them in their title and aria-keyshortcuts', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const got = await page.evaluate(() => Object.fromEntries(['play', 'back', 'fwd', 'vol', 'speed', 'fs'].map((id) => [id, [document.getElementById(id).title, document.getElementById(id).getAttribute('aria-keyshortcuts')]])));
  assert.deepEqual(got, {
    play: ['Play or pause (Space, K)', 'Space K'],
    back: ['10 s back (←, J)', 'ArrowLeft J'],
    fwd: ['10 s forward (→, L)', 'ArrowRight L'],
    vol: ['Volume up by 5 % (↑); Volume down by 5 % (↓)', 'ArrowUp ArrowDown'],
    speed: ['The previous speed (<); The next speed (>)', '< >'],
    fs: ['Full screen on or off (F)', 'F'],
  });
});
