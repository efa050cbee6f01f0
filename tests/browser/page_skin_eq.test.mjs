// The skin picker and the player frame (initial skin, menu, texture, geometry, the surfaces'
// colours in light and dark themes and the contrast of every text on them), the equalizer
// bands, and the now-playing clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, PAGE_FILE, YT_HOST, media, start_static, suite_context, visit, wait_playing, pixel, decode_png, fit_window,
  next_seen, sleep, manual_clock, run_clock } from './harness.mjs';

// Outside the launcher: the page in a folder with skins/ beside it, as a plain server holds it.
const ctx = suite_context([], () => start_static({ '/page/index.html': PAGE_FILE, '/skins/marble_01.jpg': media().texture }));

/// The menu's selection and the frame's inline texture.
function skin_state(page) {
  return page.evaluate(() => {
    const sk = document.getElementById('skin');
    const f = document.getElementById('playerframe');
    return { value: sk.value, label: sk.selectedOptions[0]?.textContent ?? null, image: f.style.backgroundImage, size: f.style.backgroundSize };
  });
}

const marble = { value: 'marble_01', label: 'Marble 01', image: 'url("../skins/marble_01.jpg")', size: 'cover' };
const blank = { value: '', label: null, image: '', size: '' };

test('the initial skin comes from the address', async (t) => {
  // [query, menu and frame expected, texture path asked for (null: none)]
  const rows = [
    ['?theme=github-dark&skin=', marble, '/skins/marble_01.jpg'],
    ['?theme=github-dark', marble, '/skins/marble_01.jpg'],
    ['?skin=none', blank, null],
    ['?skin=Marble_01', blank, null],
    ['?skin=brown_floor_tiles', { value: 'brown_floor_tiles', label: 'Brown Floor Tilles', image: 'url("../skins/brown_floor_tiles.jpg")', size: 'cover' }, '/skins/brown_floor_tiles.jpg'],
  ];
  for (const [query, want, texture] of rows) {
    const { page, seen } = await visit(t, ctx.browser, `${ctx.launcher.origin}/${query}`);
    const skins = (r) => r.url.includes('/skins/');
    if (texture) await next_seen(seen.responses, 0, skins);
    assert.deepEqual(await skin_state(page), want, query);
    const responses = seen.responses.filter(skins);
    assert.deepEqual(responses.map((r) => new URL(r.url).pathname), texture ? [texture] : [], `${query}: texture asked for`);
    // Under the launcher the texture request receives the page itself, and nothing breaks.
    if (texture) assert.equal(responses[0].type, 'text/html; charset=utf-8');
    assert.deepEqual(seen.errors, [], query);
  }
});

test('the skin menu replaces and removes the texture', async (t) => {
  // [start query, option value chosen, frame expected]
  const rows = [
    ['?skin=', '', { value: '', label: 'none', image: '', size: 'cover' }],
    ['?skin=none', 'gravel', { value: 'gravel', label: 'Gravel', image: 'url("../skins/gravel.jpg")', size: 'cover' }],
    ['?skin=', 'brushed_concrete', { value: 'brushed_concrete', label: 'Brushed Concrete ', image: 'url("../skins/brushed_concrete.jpg")', size: 'cover' }],
  ];
  for (const [query, choice, want] of rows) {
    const { page, seen } = await visit(t, ctx.browser, `${ctx.launcher.origin}/${query}`);
    const mark = seen.requests.length;
    await page.select('#skin', choice);
    if (choice) await next_seen(seen.requests, mark, (u) => u === `${ctx.launcher.origin}/skins/${choice}.jpg`);
    assert.deepEqual(await skin_state(page), want, `${query} then ${JSON.stringify(choice)}`);
  }
});

/// A point inside main's transparent padding, where only the texture or the body colour shows.
async function bare_point(page) {
  const r = await page.evaluate(() => { const b = document.querySelector('main').getBoundingClientRect(); return [b.left + 6, b.top + 6]; });
  return pixel(page, r[0], r[1]);
}

/// Polls `read` until its result passes `ok`, for about five seconds; returns the last result.
async function until(read, ok, what) {
  let seen = null;
  for (let tries = 0; tries < 50 && !(seen && ok(seen)); tries++) {
    if (seen) await sleep(100);
    seen = await read();
  }
  assert.ok(ok(seen), `expected ${what}, saw ${JSON.stringify(seen)}`);
  return seen;
}

test('a texture beside the page shows under the frame; under the launcher the body colour does', async (t) => {
  // [page address, colour test at a bare point of the frame]
  const rows = [
    [`${ctx.extra.origin}/page/index.html`, ([r, g, b]) => r > 200 && g < 60 && b < 60, 'the red texture'],
    [`${ctx.launcher.origin}/?theme=github-dark&skin=`, ([r, g, b]) => r === 16 && g === 16 && b === 20, 'the body colour #101014'],
  ];
  for (const [url, ok, what] of rows) {
    const { page, seen: asked } = await visit(t, ctx.browser, url);
    await next_seen(asked.responses, 0, (r) => r.url.endsWith('/skins/marble_01.jpg'));
    await until(() => bare_point(page), ok, `${url}: ${what}`);
  }
});

/// The width of the layout viewport (the window less a classic scrollbar) and the frame's box.
const frame_box = (page) => page.evaluate(() => {
  const b = document.getElementById('playerframe').getBoundingClientRect();
  return { layout: document.documentElement.clientWidth, width: b.width, left: b.left };
});

test('the frame is 44 px narrower than the viewport up to 1380 px, and centred', async (t) => {
  // A scrollbar that takes room (Firefox headless draws one, Chromium headless none) narrows
  // the layout viewport; the window is widened by it so that the layout has the row's width.
  const first = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1000, height: 900 } });
  const scrollbar = 1000 - (await frame_box(first.page)).layout;
  // [layout viewport width, frame width, frame left]
  const rows = [[1000, 956, 22], [1424, 1380, 22], [1600, 1380, 110]];
  for (const [width, want, left] of rows) {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: width + scrollbar, height: 900 } });
    assert.deepEqual(await frame_box(page), { layout: width, width: want, left }, `layout viewport ${width}, scrollbar ${scrollbar}`);
  }
});

// The seven themes whose background is lighter than their text; the other 13 are dark.
const LIGHT = ['github-light', 'catppuccin-latte', 'solarized-light', 'flower', 'toy', 'boy-blue', 'candy'];
/// "r g b / alpha" of a colour written "#rrggbb", with an alpha byte.
const rgb = (hex, alpha = 255) => `${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(' ')} / ${alpha}`;

/// A computed colour as "r g b / alpha" in bytes, whichever way the engine writes it: rgb(),
/// rgba() or color(srgb) with fractions, and an alpha rounded to two or three places.
const css_rgb = (text) => {
  const srgb = /^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/.exec(text);
  const plain = /^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/.exec(text);
  if (!srgb && !plain) return text;
  const m = srgb || plain;
  const bytes = m.slice(1, 4).map((x) => (srgb ? Math.round(255 * x) : +x));
  return `${bytes.join(' ')} / ${Math.round(255 * (m[4] ?? 1))}`;
};

/// The colours of the frame's surfaces and of the text on them, as computed.
const surfaces = (page) => page.evaluate(() => {
  const cs = (s) => getComputedStyle(document.querySelector(s));
  return {
    light: document.documentElement.classList.contains('light'),
    body: cs('body').backgroundColor, header: cs('#playerframe header').backgroundColor, bar: cs('#playerframe .bar').backgroundColor,
    main: cs('#playerframe main').backgroundColor, panel: cs('#panel').backgroundColor, text: cs('h1').color, item: cs('.item').color,
    badge: [cs('.badge').color, cs('.badge').backgroundColor], button: [cs('#play').color, cs('#play').backgroundColor],
    frame: [cs('#playerframe').borderRadius, cs('#playerframe').outline, cs('#playerframe').boxShadow],
  };
}).then((got) => JSON.parse(JSON.stringify(got), (_, v) => (typeof v === 'string' ? css_rgb(v) : v)));

/// What `surfaces` reads for theme `name` with colours `c`: a light theme's backdrop, header and
/// bar take its background and panel (the panel as translucent as the fixed colour), a dark
/// theme keeps the fixed #101014 and #161b22d9; text, buttons and badge follow the theme alike.
const expected_surfaces = (name, [bg, panel, txt, acc]) => {
  const light = LIGHT.includes(name);
  const top = light ? rgb(panel, 0xd9) : rgb('#161b22', 0xd9);
  return {
    light, body: light ? rgb(bg) : rgb('#101014'), header: top, bar: top, main: rgb('#000000', 0), panel: rgb(panel),
    text: rgb(txt), item: rgb(txt), badge: [rgb('#ffffff'), rgb(acc)], button: [rgb('#ffffff'), rgb(acc)],
    frame: ['20px', 'rgba(0, 0, 0, 0.533) solid 3px', 'rgba(0, 0, 0, 0.8) 0px 18px 60px 0px'],
  };
};

test('a light theme lays its own colours under the text, a dark theme keeps the fixed surfaces', async (t) => {
  const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/?theme=candy&skin=`);
  const themes = await page.evaluate(() => Object.entries(THEMES));
  assert.deepEqual(await surfaces(page), expected_surfaces('candy', Object.fromEntries(themes).candy), 'candy from the address');
  // Through the chooser, every theme in table order, so that each one follows a different one
  // and light and dark take turns.
  for (const [name, colours] of themes) {
    await page.select('#theme', name);
    assert.deepEqual(await surfaces(page), expected_surfaces(name, colours), name);
  }
});

// WCAG's relative luminance and contrast ratio, of [r, g, b] bytes.
const luminance = (p) => p.reduce((sum, byte, i) => {
  const c = byte / 255;
  return sum + [0.2126, 0.7152, 0.0722][i] * (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
}, 0);
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

/// In the page: every visible text that is not on the accent colour, as { what, rects } with
/// its boxes in page coordinates. Text nodes give their line boxes; the form controls that show
/// text of their own (the choosers, the address field's placeholder, the file chooser's "No file
/// chosen") give their whole box.
function texts() {
  const box = (b) => [b.left + scrollX, b.top + scrollY, b.width, b.height];
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode());) {
    if (!n.data.trim() || n.parentElement.closest('.badge, .bar button, script, style, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    out.push({ what: n.data.trim(), rects: [...range.getClientRects()].filter((b) => b.width && b.height).map(box) });
  }
  for (const el of document.querySelectorAll('select, input:not([type=range])')) out.push({ what: `#${el.id}`, rects: [box(el.getBoundingClientRect())] });
  return out;
}

/// In the page: makes every text transparent. The file chooser's own button keeps its colour,
/// so that in the file input only "No file chosen" changes.
function hide_texts() {
  const keep = getComputedStyle(document.getElementById('file'), '::file-selector-button').color;
  const s = document.createElement('style');
  s.textContent = '*,*::placeholder{color:transparent!important;-webkit-text-fill-color:transparent!important}' +
    `#file::file-selector-button{color:${keep}!important;-webkit-text-fill-color:${keep}!important}`;
  document.head.appendChild(s);
}

/// The contrast of one text against what lies under it: over the pixels of its boxes that the
/// text changes, the highest ratio between the pixel with the text and the same pixel without
/// it, which is the glyphs' own colour against their ground where a stroke covers a pixel
/// whole. A text that changes no pixel is invisible, ratio 1.
function text_contrast(shown, bare, rects) {
  let best = 1;
  for (const [x, y, w, h] of rects) {
    for (let py = Math.max(0, Math.floor(y)); py < Math.min(shown.height, Math.ceil(y + h)); py++) {
      for (let px = Math.max(0, Math.floor(x)); px < Math.min(shown.width, Math.ceil(x + w)); px++) {
        const o = (py * shown.width + px) * 3;
        const a = [...shown.rgb.subarray(o, o + 3)], b = [...bare.rgb.subarray(o, o + 3)];
        if (a.some((v, i) => v !== b[i])) best = Math.max(best, contrast(a, b));
      }
    }
  }
  return best;
}

test('every text outside the accent buttons and the badge reads at 4.5:1 or more against its pixels, in every theme', async (t) => {
  const names = Object.keys(await visit(t, ctx.browser, ctx.launcher.url).then(({ page }) => page.evaluate(() => THEMES)));
  for (const name of names) {
    // The frozen clock keeps its text between the two pictures; the hidden video leaves the
    // playing label on the stage's black instead of a moving picture.
    const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/?theme=${name}&skin=`, { viewport: { width: 1440, height: 900 }, before_load: manual_clock });
    await fit_window(page, 1440);
    const items = await page.evaluate(texts);
    await page.evaluate(() => { document.getElementById('v').style.visibility = 'hidden'; });
    const shown = decode_png(await page.screenshot());
    await page.evaluate(hide_texts);
    const bare = decode_png(await page.screenshot());
    const low = items.map((it) => ({ what: it.what, ratio: +text_contrast(shown, bare, it.rects).toFixed(2) })).filter((r) => r.ratio < 4.5);
    assert.deepEqual(low, [], `${name}: texts under 4.5:1`);
    // The texts the dark surfaces used to swallow are among those measured.
    const what = items.map((it) => it.what);
    for (const w of ['▶ ZORVANE Halvex Player', 'halvex, 620-player gallery, skins, scopes, switcher, signage', 'Theme', 'Volume', 'Speed',
      '#file', 'Photo skin (100 real textures)', 'Skin', '108-band equalizer · rotary knobs · tall · panel left', '31Hz', '31744Hz',
      '00:00 / 00:00 · PLAYING', 'Halvex Player controls', 'Gallery 620', '▶ PLAYING demo video']) {
      assert.ok(what.includes(w), `${name}: ${w} measured`);
    }
    assert.equal(what.filter((w) => /^\d+Hz$/.test(w)).length, 108, `${name}: every band label measured`);
  }
});

// The page as it stood before light themes had surfaces of their own.
const BEFORE_LIGHT = 'd76894fa45ca011a34d76b88c8feb1ac715b5a26';

test('the dark themes draw the same pixels as before, outside the video', async (t) => {
  const old = spawnSync('git', ['-C', ROOT, 'show', `${BEFORE_LIGHT}:assets/index.html`]);
  assert.equal(old.status, 0, `the earlier page from git: ${old.stderr}`);
  const dir = mkdtempSync(join(tmpdir(), 'halvex-before-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'index.html'), old.stdout);
  // Both pages side by side under one server, with the texture beside them as the capture has it.
  const server = await start_static({ '/before/index.html': join(dir, 'index.html'), '/now/index.html': PAGE_FILE, '/skins/marble_01.jpg': media().texture });
  t.after(() => server.stop());
  /// Pictures of the page in `folder` with each theme of `names` chosen in turn, the video's box
  /// painted over; the page as it is now starts in a light theme, to show that each dark one
  /// takes the fixed surfaces back.
  const pictures = async (folder, names, start) => {
    const { page, seen } = await visit(t, ctx.browser, `${server.origin}/${folder}/index.html?theme=${start}`, { viewport: { width: 1440, height: 900 }, before_load: manual_clock });
    await next_seen(seen.responses, 0, (r) => r.url.endsWith('/skins/marble_01.jpg'));
    await until(() => bare_point(page), ([r]) => r > 200, 'the red texture under the frame');
    const out = {};
    for (const name of names) {
      await page.select('#theme', name);
      await fit_window(page, 1440);
      const { rgb, width, height } = decode_png(await page.screenshot());
      const v = await page.evaluate(() => { const b = document.getElementById('v').getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom].map(Math.round); });
      for (let y = Math.max(0, v[1]); y < Math.min(height, v[3]); y++) rgb.fill(0, (y * width + Math.max(0, v[0])) * 3, (y * width + Math.min(width, v[2])) * 3);
      out[name] = { width, height, video: v, rgb };
    }
    return out;
  };
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const dark = (await page.evaluate(() => Object.keys(THEMES))).filter((n) => !LIGHT.includes(n));
  const before_ = await pictures('before', dark, 'github-dark');
  const now = await pictures('now', dark, 'toy');
  for (const name of dark) {
    const [b, n] = [before_[name], now[name]];
    assert.deepEqual([n.width, n.height, n.video], [b.width, b.height, b.video], `${name}: page and video boxes`);
    let first = -1;
    for (let i = 0; i < b.rgb.length && first < 0; i++) if (b.rgb[i] !== n.rgb[i]) first = i;
    const at = first < 0 ? null : [Math.floor(first / 3) % b.width, Math.floor(first / 3 / b.width)];
    assert.equal(at, null, `${name}: first differing pixel at ${at}`);
  }
});

test('the equalizer bands, written out in the page', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const bands = await page.evaluate(() => [...document.querySelectorAll('#equnique > div > label')].map((l) => {
    const input = l.querySelector('input');
    return { caption: l.childNodes[1].data, aria: input.getAttribute('aria-label'), value: input.getAttribute('value'),
      pointer: l.querySelector('span > i').style.transform, attrs: input.getAttributeNames().join(' ') };
  }));
  assert.equal(bands.length, 108);
  // [band, caption, slider value, pointer]
  const rows = [[0, '31Hz', '3', 'rotate(33deg)'], [3, '37Hz', '-2', 'rotate(-22deg)'], [7, '48Hz', '0', 'rotate(0deg)'],
    [54, '1024Hz', '4', 'rotate(44deg)'], [107, '31744Hz', '-2', 'rotate(-22deg)']];
  for (const [i, caption, value, pointer] of rows) {
    assert.deepEqual(bands[i], { caption, aria: `${caption} gain`, value, pointer, attrs: 'aria-label type min max value style' }, `band ${i}`);
  }
  // Every band against the rule, with the power computed independently here.
  for (let i = 0; i < 108; i++) {
    const f = Math.floor(31 * 2 ** ((10 * i) / 107));
    const g = ((7 * i + 9) % 13) - 6;
    assert.deepEqual([bands[i].caption, bands[i].value, bands[i].pointer], [`${f}Hz`, `${g}`, `rotate(${11 * g}deg)`], `band ${i}`);
  }
  const section = await page.evaluate(() => { const s = document.getElementById('equnique'); return s.getAttributeNames().map((n) => [n, s.getAttribute(n)]); });
  assert.deepEqual(section, [['id', 'equnique'], ['data-bands', '108'], ['data-layout', 'rotary knobs'], ['data-size', 'tall'],
    ['data-panel', 'left'], ['data-skin', 'marble_01'], ['style', 'padding:10px;border-top:2px solid #888']]);
});

test('dragging a band slider moves only its thumb', async (t) => {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url);
  const snapshot = () => page.evaluate(() => ({
    html: document.documentElement.outerHTML.replace(/<span id="playclock">[^<]*/, ''),
    values: [...document.querySelectorAll('#equnique input')].map((i) => i.value),
    knobs: [...document.querySelectorAll('#equnique i')].map((i) => getComputedStyle(i).transform),
  }));
  const box = await page.evaluate(() => {
    const slider = document.querySelectorAll('#equnique input')[5];
    slider.scrollIntoView({ block: 'center' });
    const r = slider.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const before_ = await snapshot();
  const mark = seen.requests.length;
  await page.drag([box.x + box.width / 2, box.y + box.height / 2], [box.x + box.width + 40, box.y + box.height / 2]);
  const after_ = await snapshot();
  const requests = seen.requests.slice(mark);
  assert.equal(after_.values[5], '12', 'the dragged thumb moved to the top');
  assert.deepEqual(after_.values.filter((_, i) => i !== 5), before_.values.filter((_, i) => i !== 5), 'other sliders');
  assert.deepEqual(after_.knobs, before_.knobs, 'knobs keep their angles');
  assert.equal(after_.html, before_.html, 'no markup changed');
  assert.deepEqual(requests, [], 'nothing sent');
});

test('the clock shows position / duration · state', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { before_load: manual_clock });
  // [position, duration, paused, clock text]; the element's own values are replaced.
  const rows = [
    [0, NaN, false, '00:00 / 00:00 · PLAYING'],
    [3.2, 10, false, '00:03 / 00:10 · PLAYING'],
    [59.99, 600, true, '00:59 / 10:00 · PAUSED'],
    [3725.5, 7200, false, '62:05 / 120:00 · PLAYING'],
    [7200, 7200, true, '120:00 / 120:00 · PAUSED'],
    [0.4, 0, false, '00:00 / 00:00 · PLAYING'],
    [75.3, Infinity, false, '01:15 / LIVE · PLAYING'],
    [3600, Infinity, true, '60:00 / LIVE · PAUSED'],
  ];
  for (const [position, duration, paused, text] of rows) {
    await page.evaluate(([p, d, s]) => {
      const v = document.querySelector('video');
      for (const [k, val] of [['currentTime', p], ['duration', d], ['paused', s]]) Object.defineProperty(v, k, { configurable: true, get: () => val });
    }, [position, duration, paused]);
    await run_clock(page, 250);
    assert.equal(await page.evaluate(() => document.getElementById('playclock').textContent), text, `${position} / ${duration} paused=${paused}`);
  }
});

test('the clock follows the real clip: 3 s in, 10 s long, paused by the user or by a YouTube load', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  const clock = () => page.evaluate(() => document.getElementById('playclock').textContent);
  await page.wait_for(() => / \/ 00:10 · PLAYING$/.test(document.getElementById('playclock').textContent));
  assert.match(await clock(), /^00:0[3-9] \/ 00:10 · PLAYING$/);
  await page.click('#play');
  await page.wait_for(() => /PAUSED$/.test(document.getElementById('playclock').textContent));
  assert.match(await clock(), /^00:0[3-9] \/ 00:10 · PAUSED$/);
  await page.click('#play');
  await page.wait_for(() => /PLAYING$/.test(document.getElementById('playclock').textContent));
  await page.fill('#url', `https://youtu.be/dQw4w9WgXcQ`);
  await page.click('#load');
  await page.wait_for(() => /PAUSED$/.test(document.getElementById('playclock').textContent));
  assert.match(await clock(), /^00:\d\d \/ 00:10 · PAUSED$/);
  assert.ok(await page.evaluate((host) => document.querySelector('#stage iframe').src.startsWith(`https://${host}/`), YT_HOST));
});
