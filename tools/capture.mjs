// Regenerates assets/screenshot.png, the picture the launcher embeds: the real page as the
// launcher serves it (theme github-dark, skin marble_01), drawn by headless Chromium 1440 px
// wide with a procedural marble texture under the frame and a local stand-in for demo clip 1
// playing at 3 s of 10 s, written as a bare 8-bit RGB PNG of 1440 x 1689.
//
//   node tools/capture.mjs [--out FILE] [--work DIR]
//
// Needs: a built launcher (build/native/zorvane-halvex, or HALVEX_BINARY) whose embedded page
// matches assets/index.html; chromium (or HALVEX_CHROMIUM), ffmpeg and ImageMagick's convert
// on PATH; playwright-core from `npm ci`. Nothing is fetched from outside the machine: every
// request that leaves the loopback address is either routed to a local stand-in or refused.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join, resolve, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chunks, decode_rgb, encode_rgb } from './capture_png.mjs';
import { CLIP_HOST, CLIP1_PATH, fulfill_bytes, start_launcher } from '../tests/browser/harness.mjs';

const ROOT = resolve(fileURLToPath(new URL('..', import.meta.url)));
const WIDTH = 1440;
const HEIGHT = 1689;
const THEME = 'github-dark';
const SKIN = 'marble_01';
const CLOCK = '00:03 / 00:10 · PLAYING';
// The frame shown: a fixed instant inside the second the clock reads, so reruns agree.
const STILL_AT = 3.5;
// The page body's background (the frame style block), used if the page must be padded.
const BODY_BG = [0x10, 0x10, 0x14];

function parse_args(argv) {
  const opts = { out: join(ROOT, 'assets', 'screenshot.png'), work: join(ROOT, 'build', 'capture') };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if ((a === '--out' || a === '--work') && i + 1 < argv.length) opts[a.slice(2)] = resolve(argv[++i]);
    else throw new Error(`usage: node tools/capture.mjs [--out FILE] [--work DIR] (bad argument: ${a})`);
  }
  return opts;
}

/// Returns the executable called `name` on PATH, or throws with what to install.
function need_tool(name, install) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const p = join(dir, name);
    if (dir && existsSync(p) && statSync(p).isFile()) return p;
  }
  throw new Error(`${name} not found on PATH: install ${install}`);
}

/// The 10 s, 1280x720, 25 fps H.264 stand-in for demo clip 1: a slow Mandelbrot zoom. The
/// encoder runs single-threaded without metadata so that the file is the same on every run.
function make_clip(dir) {
  const out = join(dir, 'clip1.mp4');
  execFileSync(need_tool('ffmpeg', 'the Debian package ffmpeg'), ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'mandelbrot=size=1280x720:rate=25:outer=normalized_iteration_count',
    '-t', '10', '-c:v', 'libx264', '-preset', 'medium', '-crf', '20', '-pix_fmt', 'yuv420p',
    '-g', '25', '-threads', '1', '-map_metadata', '-1', '-fflags', '+bitexact', '-flags', '+bitexact',
    '-movflags', '+faststart', out]);
  return out;
}

/// The marble_01 texture: dark stone with pale veins, from seeded plasma fractals. Each vein
/// layer is the zero crossings of a sine wave bent by the fractal; a third fractal adds grain.
function make_marble(dir) {
  const out = join(dir, `${SKIN}.jpg`);
  const veins = (seed, blur, fx, after) => ['(', '-seed', seed, '-size', '460x550', 'plasma:grey50-grey50',
    '-colorspace', 'gray', '-blur', blur, '-auto-level', '-fx', fx, '-resize', '1380x1650!', ...after, ')'];
  execFileSync(need_tool('convert', 'the Debian package imagemagick'), [
    ...veins('1601', '0x10', 'pow(abs(sin(3.1416*(i/w*1.1 + j/h*1.9 + u*2.6))),0.6)', ['-blur', '0x2']),
    ...veins('2417', '0x6', 'pow(abs(sin(3.1416*(i/w*2.3 - j/h*0.8 + u*4.1))),0.3)', ['-blur', '0x1', '+level', '35%,100%']),
    '-compose', 'multiply', '-composite', '-negate',
    '(', '-seed', '77', '-size', '1380x1650', 'plasma:grey50-grey50', '-colorspace', 'gray', '-blur', '0x3',
    '-auto-level', '+level', '42%,58%', ')', '-compose', 'softlight', '-composite',
    '-level', '0%,100%,0.75', '+level-colors', '#141619,#c9c1b2',
    '-quality', '90', '-sampling-factor', '4:2:0', '-strip', out]);
  return out;
}

/// Fits the capture to WIDTH x HEIGHT without losing any of the page: a shorter page is padded
/// at the bottom with the body's background; a taller one is cut only inside the body's bottom
/// padding, below the frame.
function fit(shot, content_bottom) {
  if (shot.width !== WIDTH) throw new Error(`capture is ${shot.width} px wide, expected ${WIDTH}`);
  if (shot.height === HEIGHT) return shot.rgb;
  if (shot.height > HEIGHT && content_bottom > HEIGHT) {
    throw new Error(`page is ${shot.height} px tall and its frame ends at ${content_bottom}: it does not fit in ${HEIGHT}`);
  }
  const rgb = Buffer.alloc(WIDTH * HEIGHT * 3);
  for (let i = 0; i < WIDTH * HEIGHT; i++) rgb.set(BODY_BG, i * 3);
  shot.rgb.copy(rgb, 0, 0, Math.min(shot.rgb.length, rgb.length));
  return rgb;
}

const step = (what) => console.error(`capture: ${what}`);

async function main() {
  const opts = parse_args(process.argv.slice(2));
  mkdirSync(opts.work, { recursive: true });
  const page_file = readFileSync(join(ROOT, 'assets', 'index.html'));
  step('making the clip stand-in and the marble texture');
  const clip = readFileSync(make_clip(opts.work));
  const texture = readFileSync(make_marble(opts.work));

  const launcher = await start_launcher(['--theme', THEME, '--skin', SKIN]);
  let browser = null;
  try {
    const served = Buffer.from(await (await fetch(launcher.url)).arrayBuffer());
    if (!served.equals(page_file)) {
      throw new Error('the launcher serves another page than assets/index.html: rebuild it (tools/capture.sh builds its own)');
    }
    let playwright;
    try { playwright = await import('playwright-core'); } catch { throw new Error('playwright-core is missing: run `npm ci`'); }
    browser = await playwright.chromium.launch({
      executablePath: process.env.HALVEX_CHROMIUM || need_tool('chromium', 'the Debian package chromium'),
      args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--disable-gpu', '--disable-quic'],
    });
    const context = await browser.newContext({ viewport: { width: WIDTH, height: 900 }, deviceScaleFactor: 1, locale: 'en-US' });
    const refused = [], errors = [];
    let texture_requests = 0;
    await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
      refused.push(route.request().url());
      return route.abort();
    });
    await context.route(`https://${CLIP_HOST}${CLIP1_PATH}`, (route) => fulfill_bytes(route, clip, 'video/mp4'));
    await context.route(`**/skins/${SKIN}.jpg`, (route) => {
      texture_requests++;
      return route.fulfill({ status: 200, contentType: 'image/jpeg', body: texture });
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    // The pointer stays in a corner, away from the video, so that nothing is hovered.
    await page.mouse.move(WIDTH - 1, 0);
    step(`loading ${launcher.url}`);
    await page.goto(launcher.url, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);

    // The texture is in place and decoded under the frame.
    const bg = await page.evaluate(async () => {
      const f = document.getElementById('playerframe');
      const m = /url\("?([^")]+)"?\)/.exec(getComputedStyle(f).backgroundImage);
      if (!m) return null;
      const img = new Image();
      img.src = m[1];
      await img.decode();
      return { url: m[1], width: img.naturalWidth };
    });
    if (!bg || !bg.width || texture_requests === 0) throw new Error(`no ${SKIN} texture under the frame (${JSON.stringify(bg)})`);

    step('waiting for the clock');
    // The clip plays, the clock reads 3 s of 10 s, and frames keep arriving.
    await page.waitForFunction((clock) => document.getElementById('playclock').textContent === clock, CLOCK, { timeout: 30000 });
    const drawing = await page.evaluate(() => new Promise((done, fail) => {
      const v = document.getElementById('v');
      setTimeout(() => fail(new Error('the video presents no frames')), 10000);
      const times = [];
      const tick = (_now, meta) => { times.push(meta.mediaTime); if (times.length < 3) v.requestVideoFrameCallback(tick); else done(times); };
      v.requestVideoFrameCallback(tick);
    }));
    if (!(drawing[2] > drawing[0])) throw new Error(`the video is not advancing: frame times ${drawing}`);

    step('holding the frame');
    // Hold the picture on one fixed frame without pausing (a paused video would turn the clock
    // to PAUSED): a playback rate of 0 keeps the element playing but stops its clock.
    // The frame callback is asked for before seeking: at rate 0 the sought frame is the last
    // one presented, and it may come before the seeked event.
    await page.evaluate((at) => new Promise((done, fail) => {
      const v = document.getElementById('v');
      let seeked = false, shown = false;
      const check = () => { if (seeked && shown) done(); };
      const frame = (_now, meta) => {
        if (Math.abs(meta.mediaTime - at) < 0.05) { shown = true; check(); } else v.requestVideoFrameCallback(frame);
      };
      v.requestVideoFrameCallback(frame);
      v.addEventListener('seeked', () => { seeked = true; check(); }, { once: true });
      setTimeout(() => fail(new Error(`no frame at ${at} s after seeking (seeked: ${seeked})`)), 10000);
      v.playbackRate = 0;
      v.currentTime = at;
    }), STILL_AT);
    // The video's own controls fade out a few seconds into playback; wait until the stage
    // draws the same twice in a row, so that no capture catches them half-faded.
    const stage = await page.evaluate(() => {
      const r = document.getElementById('stage').getBoundingClientRect();
      return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height };
    });
    let last = null;
    for (let settled = false, tries = 0; !settled; tries++) {
      if (tries === 40) throw new Error('the stage never settles on one picture');
      await page.waitForTimeout(500);
      const now = await page.screenshot({ clip: stage, animations: 'disabled', caret: 'hide' });
      settled = last !== null && now.equals(last);
      last = now;
    }
    const state = await page.evaluate(() => {
      const v = document.getElementById('v');
      return { clock: document.getElementById('playclock').textContent, paused: v.paused, ready: v.readyState,
        time: v.currentTime, duration: v.duration, w: v.videoWidth, h: v.videoHeight };
    });
    if (state.clock !== CLOCK || state.paused || state.ready < 2 || state.time !== STILL_AT) {
      throw new Error(`unexpected player state before the capture: ${JSON.stringify(state)}`);
    }

    const size = await page.evaluate(() => ({
      height: document.documentElement.scrollHeight,
      frame_bottom: Math.ceil(document.getElementById('playerframe').getBoundingClientRect().bottom + scrollY),
    }));
    const shot = decode_rgb(await page.screenshot({ fullPage: true, animations: 'disabled', caret: 'hide' }));
    if (refused.length) throw new Error(`the page asked for outside addresses: ${refused.join(' ')}`);
    if (errors.length) throw new Error(`the page raised errors: ${errors.join(' | ')}`);

    const png = encode_rgb(WIDTH, HEIGHT, fit(shot, size.frame_bottom));
    const tmp = `${opts.out}.tmp`;
    writeFileSync(tmp, png);
    renameSync(tmp, opts.out);
    const list = chunks(png).map((c) => c.type);
    console.log(`page height at ${WIDTH}: ${size.height} px (capture ${shot.height} px, frame ends at ${size.frame_bottom}); `
      + `${size.height === HEIGHT ? 'no fitting needed' : `${size.height - HEIGHT > 0 ? '+' : ''}${size.height - HEIGHT} px against ${HEIGHT}`}`);
    console.log(`clip ${state.w}x${state.h}, held at ${state.time} s of ${state.duration} s; texture ${bg.url}`);
    console.log(`wrote ${opts.out}: ${png.length} bytes, ${WIDTH}x${HEIGHT}, chunks ${list[0]} ${list.length - 2}xIDAT ${list.at(-1)}`);
  } finally {
    if (browser) await browser.close();
    await launcher.stop();
  }
}

main().catch((e) => { console.error(`capture: ${e.message}`); process.exit(1); });
