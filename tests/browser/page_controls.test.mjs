// The player controls: theme from the address and the chooser, the bar's buttons, volume and
// speed, full screen, a local file, the address loader with its YouTube id rule, the side-panel
// notes and the fade, and the demo key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLIP1, CLIP_HOST, YT_HOST, suite_context, media, visit, wait_playing, next_seen, manual_clock, run_clock, ENGINE } from './harness.mjs';

const ctx = suite_context();

const COLOURS = {
  'github-dark': ['#0d1117', '#161b22', '#e6edf3', '#58a6ff'],
  dracula: ['#282a36', '#343746', '#f8f8f2', '#8be9fd'],
  nord: ['#2e3440', '#3b4252', '#eceff4', '#88c0d0'],
};
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

/// The theme as it shows: the inline properties, the colours they reach, and the chooser.
function theme_state(page) {
  return page.evaluate(() => {
    const s = document.documentElement.style;
    const css = (sel, p) => getComputedStyle(document.querySelector(sel))[p];
    const chooser = document.getElementById('theme');
    return {
      vars: ['--bg', '--panel', '--txt', '--acc'].map((p) => s.getPropertyValue(p)),
      shown: [css('#panel', 'backgroundColor'), css('body', 'color'), css('.badge', 'backgroundColor'), css('#play', 'backgroundColor')],
      chooser: chooser.value,
      selected: chooser.selectedIndex,
    };
  });
}

function expect_theme(got, name, chooser, why) {
  const [, panel, txt, acc] = COLOURS[name];
  assert.deepEqual(got.vars, COLOURS[name], `${why}: properties`);
  assert.deepEqual(got.shown, [rgb(panel), rgb(txt), rgb(acc), rgb(acc)], `${why}: colours on screen`);
  assert.equal(got.chooser, chooser, `${why}: chooser value`);
  if (chooser === '') assert.equal(got.selected, -1, `${why}: chooser shows no selection`);
}

test('the start theme comes from the address', async (t) => {
  // [query, colours applied, chooser value]
  const rows = [
    ['?theme=dracula&skin=', 'dracula', 'dracula'],
    ['?theme=&skin=', 'github-dark', 'github-dark'],
    ['?skin=', 'github-dark', 'github-dark'],
    ['?theme=Dracula', 'github-dark', ''],
    ['?theme=no-such-theme', 'github-dark', ''],
    ['?theme=constructor', 'github-dark', ''],
    ['?theme=nord%20solarized-dark', 'github-dark', ''],
    ['?theme=nord&theme=dracula', 'nord', 'nord'],
  ];
  for (const [query, name, chooser] of rows) {
    const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/${query}`);
    expect_theme(await theme_state(page), name, chooser, query);
  }
});

test('the chooser applies the chosen theme', async (t) => {
  const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/?theme=Dracula`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#theme option').length), 20);
  await page.select('#theme', 'nord');
  expect_theme(await theme_state(page), 'nord', 'nord', 'chosen nord');
  await page.select('#theme', 'github-dark');
  expect_theme(await theme_state(page), 'github-dark', 'github-dark', 'chosen github-dark');
});

test('play/pause follows the paused state at the click', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await page.click('#play');
  assert.equal(await page.evaluate(() => v.paused), true, 'first click pauses');
  await page.click('#play');
  await wait_playing(page);
});

test('a local file plays, and -10s / +10s move its position', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await page.set_files('#file', [media().long]);
  await page.wait_for(() => v.src.startsWith('blob:') && v.duration === 30 && !v.paused);
  // [position before, button, position after]
  const rows = [[15, '#back', 5], [15, '#fwd', 25], [3, '#back', 0]];
  await page.click('#play');
  for (const [from, button, to] of rows) {
    await page.evaluate((s) => new Promise((done) => { v.onseeked = done; v.currentTime = s; }), from);
    await page.click(button);
    assert.equal(await page.evaluate(() => v.currentTime), to, `${button} from ${from}`);
  }
  // A choice that ends with no file changes nothing.
  const src = await page.evaluate(() => { window.changes = 0; file.addEventListener('change', () => window.changes++); return v.src; });
  await page.set_files('#file', []);
  assert.deepEqual(await page.evaluate(() => [window.changes, file.files.length, v.src]), [1, 0, src]);
});

test('+10s on the playing demo clip reaches the end and the loop starts it again', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await page.evaluate(() => { window.seen_ended = false; v.addEventListener('ended', () => { window.seen_ended = true; }); });
  await page.click('#fwd');
  await page.wait_for(() => v.currentTime > 0.2 && v.currentTime < 3 && !v.paused);
  assert.equal(await page.evaluate(() => window.seen_ended), false, 'looped, not ended');
});

// The slider's markup value ".8" is a valid number as written; Firefox gives it back so,
// Chromium rewrites it as "0.8". Both read it as 0.8.
const SLIDER_START = { chromium: '0.8', firefox: '.8' }[ENGINE];

test('volume is applied only once the slider moves, and never unmutes', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  assert.deepEqual(await page.evaluate(() => [v.volume, vol.value, vol.valueAsNumber]), [1, SLIDER_START, 0.8]);
  await page.press('#vol', 'ArrowLeft');
  assert.deepEqual(await page.evaluate(() => [v.volume, v.muted]), [0.75, true]);
  await page.press('#vol', 'End');
  assert.deepEqual(await page.evaluate(() => [v.volume, v.muted]), [1, true]);
});

test('speed sets the playback rate from the option text', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  for (const [option, rate] of [['.25', 0.25], ['.5', 0.5], ['2', 2], ['1.5', 1.5], ['1', 1]]) {
    await page.select('#speed', option);
    assert.equal(await page.evaluate(() => v.playbackRate), rate, option);
  }
});

test('fullscreen is requested on the stage', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await page.click('#fs');
  await page.wait_for(() => document.fullscreenElement !== null);
  assert.equal(await page.evaluate(() => document.fullscreenElement.id), 'stage');
});

const ID = 'dQw4w9WgXcQ';
/// The stage after Load: the embed's address and attributes, or the video's source.
function stage_state(page) {
  return page.evaluate(() => {
    const kids = [...document.getElementById('stage').children];
    const f = kids[0];
    return f.tagName === 'IFRAME'
      ? { embed: f.src, width: f.getAttribute('width'), height: f.getAttribute('height'), allowfullscreen: f.hasAttribute('allowfullscreen'), count: kids.length }
      : { src: v.src, count: kids.length, in_stage: v.parentNode === document.getElementById('stage') };
  });
}

test('the address loader: YouTube ids, direct addresses and empty text', async (t) => {
  const direct = `https://${CLIP_HOST}/vids/other.mp4`;
  // [text typed, id expected, or the source expected (null: nothing happens)]
  const rows = [
    [`https://www.youtube.com/watch?v=${ID}&t=42`, ID],
    [`https://youtu.be/${ID}`, ID],
    [`  https://www.youtube.com/embed/${ID}  `, ID],
    ['https://www.youtube.com/embed/abcdefghijkL', 'abcdefghijk'],
    [`${direct}?rev=abc_def-123`, 'abc_def-123'],
    ['v=abcdefghij&embed/ABCDEFGHIJK', 'ABCDEFGHIJK'],
    [`  ${direct}?v=abcdefghij&x=1 `, { src: `${direct}?v=abcdefghij&x=1` }],
    [`${direct}?V=${ID}`, { src: `${direct}?V=${ID}` }],
    ['clip.mp4', { src: 'ORIGIN/clip.mp4' }],
    ['   ', { src: `${CLIP1}#t=3` }],
  ];
  for (const [text, want] of rows) {
    const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url);
    await wait_playing(page);
    await page.fill('#url', text);
    if (typeof want === 'string') {
      const mark = seen.requests.length;
      await page.click('#load');
      const embed = `https://${YT_HOST}/embed/${want}?autoplay=1&mute=1`;
      assert.equal(await next_seen(seen.requests, mark, (u) => u.startsWith(`https://${YT_HOST}/`)), embed, text);
      assert.deepEqual(await stage_state(page), { embed, width: '100%', height: '560', allowfullscreen: true, count: 1 }, text);
      assert.equal(await page.evaluate(() => v.isConnected), false, `${text}: video left the page`);
      await page.wait_for(() => v.paused);
    } else {
      const src = want.src.replace('ORIGIN', ctx.launcher.origin);
      const unchanged = src === `${CLIP1}#t=3`;
      const clips = seen.clips.length;
      const mark = seen.requests.length;
      await page.click('#load');
      if (!unchanged) await next_seen(seen.requests, mark, (u) => u === src);
      assert.deepEqual(await stage_state(page), { src, count: 2, in_stage: true }, JSON.stringify(text));
      if (unchanged) assert.equal(seen.clips.length, clips, 'blank text loads nothing');
      else if (src.startsWith('https://')) assert.equal(seen.clips.at(-1), src, `${text}: routed clip asked for`);
    }
    assert.deepEqual(seen.outside, [], `${text}: nothing else asked for`);
  }
});

test('after a YouTube frame, Load of a direct address plays the removed video unseen', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await page.fill('#url', `https://youtu.be/${ID}`);
  await page.click('#load');
  await page.fill('#url', CLIP1);
  await page.click('#load');
  await page.wait_for((src) => v.src === src && !v.paused && v.currentTime > 0, CLIP1);
  const s = await stage_state(page);
  assert.equal(s.embed, `https://${YT_HOST}/embed/${ID}?autoplay=1&mute=1`);
  assert.equal(await page.evaluate(() => v.isConnected), false);
});

const ITEMS = ['Gallery 620', 'Switcher', 'Scopes', 'Skin picker', 'Signage zones'];
/// The side-panel button with the text `name`.
const item = (name) => `#panel > .item:nth-of-type(${ITEMS.indexOf(name) + 1})`;

test('side-panel buttons write their notes, in listener order', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await page.evaluate(() => {
    window.writes = [];
    new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => window.writes.push(n.data))))
      .observe(document.getElementById('note'), { childList: true });
  });
  // [button, texts written by one click, in order]
  const rows = [
    ['Gallery 620', ['Gallery 620 — active']],
    ['Switcher', ['Switcher — active']],
    ['Scopes', ['Scopes — active', 'A-B loop active']],
    ['Skin picker', ['Skin picker — active']],
    ['Signage zones', ['Signage zones — active']],
  ];
  for (const [button, writes] of rows) {
    await page.evaluate(() => { window.writes = []; });
    await page.click(item(button));
    await page.wait_for((n) => window.writes.length >= n, writes.length);
    assert.deepEqual(await page.evaluate(() => window.writes), writes, button);
    assert.equal(await page.evaluate(() => document.getElementById('note').textContent), writes.at(-1), button);
  }
  assert.equal(await page.evaluate(() => document.getElementById('skin').value), 'marble_01', 'Skin picker leaves the skin menu alone');
});

test('Skin picker fades the video to 20 % and back after 650 ms', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { before_load: manual_clock });
  const opacity = () => page.evaluate(() => [v.style.transition, v.style.opacity]);
  await page.click(item('Skin picker'));
  assert.deepEqual(await opacity(), ['opacity 0.6s', '0.2']);
  await run_clock(page, 649);
  assert.deepEqual(await opacity(), ['opacity 0.6s', '0.2'], 'still dimmed before 650 ms');
  await run_clock(page, 1);
  assert.deepEqual(await opacity(), ['opacity 0.6s', '1'], 'back at 650 ms');
  // A second click within 650 ms is undone by the first click's timer.
  await page.click(item('Skin picker'));
  await run_clock(page, 400);
  await page.click(item('Skin picker'));
  await run_clock(page, 250);
  assert.deepEqual(await opacity(), ['opacity 0.6s', '1'], 'first timer restores the second dim');
});

test('the demo key asks for play early; the page ends up the same with or without it', async (t) => {
  // [query, sources that play() was called on, in order]
  const rows = [
    ['?theme=github-dark&skin=', [`${CLIP1}#t=3`]],
    ['?theme=github-dark&skin=&demo', [CLIP1, `${CLIP1}#t=3`]],
    ['?demo=1', [CLIP1, `${CLIP1}#t=3`]],
  ];
  for (const [query, plays] of rows) {
    const { page, seen } = await visit(t, ctx.browser, `${ctx.launcher.origin}/${query}`, {
      before_load: (p) => p.init_script(() => {
        window.plays = [];
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () { window.plays.push(this.src); return play.call(this); };
      }),
    });
    await wait_playing(page);
    assert.deepEqual(await page.evaluate(() => window.plays), plays, query);
    assert.equal(await page.evaluate(() => v.currentSrc), `${CLIP1}#t=3`, query);
    assert.ok(await page.evaluate(() => v.currentTime >= 3), `${query}: started 3 s in`);
    assert.deepEqual(seen.errors, [], `${query}: the aborted early request is swallowed`);
  }
});
