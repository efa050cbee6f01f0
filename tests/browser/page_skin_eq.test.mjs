// The skin picker and the player frame (initial skin, menu, texture, geometry, colours), the
// equalizer bands, and the now-playing clock.
import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_FILE, YT_HOST, media, start_launcher, start_static, launch_browser, visit, wait_playing, pixel, next_seen, sleep, manual_clock, run_clock } from './harness.mjs';

let launcher;
let browser;
let statics;
before(async () => {
  const m = media();
  launcher = await start_launcher();
  // Outside the launcher: the page in a folder with skins/ beside it, as a plain server holds it.
  statics = await start_static({ '/page/index.html': PAGE_FILE, '/skins/marble_01.jpg': m.texture });
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
  await statics?.stop();
  await launcher?.stop();
});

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
    const { page, seen } = await visit(t, browser, `${launcher.origin}/${query}`);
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
    const { page, seen } = await visit(t, browser, `${launcher.origin}/${query}`);
    const mark = seen.requests.length;
    await page.select('#skin', choice);
    if (choice) await next_seen(seen.requests, mark, (u) => u === `${launcher.origin}/skins/${choice}.jpg`);
    assert.deepEqual(await skin_state(page), want, `${query} then ${JSON.stringify(choice)}`);
  }
});

/// A point inside main's transparent padding, where only the texture or the body colour shows.
async function bare_point(page) {
  const r = await page.evaluate(() => { const b = document.querySelector('main').getBoundingClientRect(); return [b.left + 6, b.top + 6]; });
  return pixel(page, r[0], r[1]);
}

test('a texture beside the page shows under the frame; under the launcher the body colour does', async (t) => {
  // [page address, colour test at a bare point of the frame]
  const rows = [
    [`${statics.origin}/page/index.html`, ([r, g, b]) => r > 200 && g < 60 && b < 60, 'the red texture'],
    [`${launcher.origin}/?theme=github-dark&skin=`, ([r, g, b]) => r === 16 && g === 16 && b === 20, 'the body colour #101014'],
  ];
  for (const [url, ok, what] of rows) {
    const { page, seen: asked } = await visit(t, browser, url);
    await next_seen(asked.responses, 0, (r) => r.url.endsWith('/skins/marble_01.jpg'));
    let seen = null;
    for (let tries = 0; tries < 50 && !(seen && ok(seen)); tries++) {
      if (seen) await sleep(100);
      seen = await bare_point(page);
    }
    assert.ok(ok(seen), `${url}: expected ${what}, saw rgb(${seen})`);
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
  const first = await visit(t, browser, launcher.url, { viewport: { width: 1000, height: 900 } });
  const scrollbar = 1000 - (await frame_box(first.page)).layout;
  // [layout viewport width, frame width, frame left]
  const rows = [[1000, 956, 22], [1424, 1380, 22], [1600, 1380, 110]];
  for (const [width, want, left] of rows) {
    const { page } = await visit(t, browser, launcher.url, { viewport: { width: width + scrollbar, height: 900 } });
    assert.deepEqual(await frame_box(page), { layout: width, width: want, left }, `layout viewport ${width}, scrollbar ${scrollbar}`);
  }
});

test('a light theme colours the text, while the frame keeps its fixed backgrounds', async (t) => {
  const { page } = await visit(t, browser, `${launcher.origin}/?theme=github-light&skin=`);
  const got = await page.evaluate(() => {
    const cs = (s) => getComputedStyle(document.querySelector(s));
    return {
      body: cs('body').backgroundColor, header: cs('#playerframe header').backgroundColor, bar: cs('#playerframe .bar').backgroundColor,
      main: cs('#playerframe main').backgroundColor, panel: cs('#panel').backgroundColor, text: cs('h1').color, item: cs('.item').color,
      frame: [cs('#playerframe').borderRadius, cs('#playerframe').outline, cs('#playerframe').boxShadow],
    };
  });
  assert.deepEqual(got, {
    body: 'rgb(16, 16, 20)', header: 'rgba(22, 27, 34, 0.85)', bar: 'rgba(22, 27, 34, 0.85)', main: 'rgba(0, 0, 0, 0)',
    panel: 'rgb(255, 255, 255)', text: 'rgb(31, 35, 40)', item: 'rgb(31, 35, 40)',
    frame: ['20px', 'rgba(0, 0, 0, 0.533) solid 3px', 'rgba(0, 0, 0, 0.8) 0px 18px 60px 0px'],
  });
});

test('the equalizer bands, written out in the page', async (t) => {
  const { page } = await visit(t, browser, launcher.url);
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
  const { page, seen } = await visit(t, browser, launcher.url);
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
  const { page } = await visit(t, browser, launcher.url, { before_load: manual_clock });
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
  const { page } = await visit(t, browser, launcher.url);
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
