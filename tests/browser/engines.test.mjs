// The page in both engines side by side: one full-page picture from each, written into the
// build tree for a person to compare, and the layout boxes that the two must agree on. Also
// the guard that keeps the browser tooling from ever fetching a browser of its own.
import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ROOT, ENGINES, media, start_launcher, launch_browser, visit, wait_playing, fit_window } from './harness.mjs';

const WIDTH = 1440;
// Layout boxes may differ by font rasterising and rounding, not by more.
const SLACK = 3;
const OUT = resolve(ROOT, process.env.HALVEX_SCREENSHOTS || 'build/screenshots');

let launcher;
const browsers = {};
before(async () => {
  media();
  launcher = await start_launcher(['--theme', 'github-dark']);
  for (const engine of ENGINES) browsers[engine] = await launch_browser(engine);
});
after(async () => {
  for (const b of Object.values(browsers)) await b.close();
  await launcher?.stop();
});

/// Holds the demo clip on the frame at 3.5 s without pausing it (the clock keeps PLAYING).
/// At rate 0 the sought frame may be presented before the seeked event, so both are awaited.
/// Firefox, once the page's own frame callbacks have run, now and then tells no callback of
/// the frame a seek at rate 0 presents; there the frame counts as shown once the seek has
/// ended with the current frame decoded and two animation frames have been drawn.
function hold_frame(page) {
  return page.evaluate(() => new Promise((done, fail) => {
    const v = document.getElementById('v');
    let seeked = false, shown = false;
    const check = () => { if (seeked && shown) done(); };
    const frame = (_now, meta) => { if (Math.abs(meta.mediaTime - 3.5) < 0.05) { shown = true; check(); } else v.requestVideoFrameCallback(frame); };
    v.requestVideoFrameCallback(frame);
    const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => {
      if (v.readyState >= 2 && Math.abs(v.currentTime - 3.5) < 0.05) { shown = true; check(); }
    }));
    v.addEventListener('seeked', () => { seeked = true; check(); setTimeout(drawn, 1000); }, { once: true });
    setTimeout(() => fail(new Error(`no frame at 3.5 s after seeking (seeked: ${seeked}, ` +
      `readyState ${v.readyState}, at ${v.currentTime} s)`)), 10000);
    v.playbackRate = 0;
    v.currentTime = 3.5;
  }));
}

const png_size = (png) => ({ width: png.readUInt32BE(16), height: png.readUInt32BE(20) });

test('each engine draws the full page 1440 wide, and both lay out the frame and the stage alike', async (t) => {
  mkdirSync(OUT, { recursive: true });
  const boxes = {};
  for (const engine of ENGINES) {
    const { page, seen } = await visit(t, browsers[engine], launcher.url, { viewport: { width: WIDTH, height: 900 } });
    await wait_playing(page);
    await hold_frame(page);
    const height = await fit_window(page, WIDTH);
    // The native controls fade a while after playback starts; let them go before the picture.
    await new Promise((done) => setTimeout(done, 3500));
    const png = await page.screenshot({ full_page: true });
    writeFileSync(join(OUT, `${engine}.png`), png);
    assert.deepEqual(png_size(png), { width: WIDTH, height }, `${engine}: picture size`);
    boxes[engine] = await page.evaluate(() => Object.fromEntries(['playerframe', 'stage', 'skinpicker', 'equnique'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [id, { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height }];
    })));
    assert.deepEqual(seen.outside, [], `${engine}: nothing else asked for outside`);
    t.diagnostic(`${engine}: ${join(OUT, `${engine}.png`)} ${WIDTH}x${height} ${JSON.stringify(boxes[engine])}`);
  }
  const [a, b] = ENGINES;
  const near = (what, x, y) => assert.ok(Math.abs(x - y) <= SLACK, `${what}: ${a} ${x}, ${b} ${y}`);
  for (const k of ['x', 'y', 'width', 'height']) near(`stage ${k}`, boxes[a].stage[k], boxes[b].stage[k]);
  for (const k of ['x', 'y', 'width']) near(`frame ${k}`, boxes[a].playerframe[k], boxes[b].playerframe[k]);
  // The skin menu and the 108 band sliders are native controls whose height is the engine's
  // own (Firefox draws a slider 20 px high, Chromium 16); the rest of the frame must agree.
  const rest = (e) => boxes[e].playerframe.height - boxes[e].skinpicker.height - boxes[e].equnique.height;
  near('frame height less the skin picker and the equalizer', rest(a), rest(b));
});

test('no package of the browser tooling runs an install step, so none fetches a browser', () => {
  const lock = JSON.parse(readFileSync(join(ROOT, 'package-lock.json'), 'utf8'));
  const scripted = Object.entries(lock.packages).filter(([, p]) => p.hasInstallScript).map(([name]) => name);
  assert.deepEqual(scripted, []);
  const pinned = JSON.parse(readFileSync(join(ROOT, 'package.json'), 'utf8')).devDependencies;
  for (const name of ['playwright-core', 'puppeteer-core']) {
    assert.match(pinned[name], /^\d+\.\d+\.\d+$/, `${name} is pinned to one version`);
    assert.equal(lock.packages[`node_modules/${name}`].version, pinned[name], `${name} in the lockfile`);
  }
});
