// Shared set-up for the browser suites: the real launcher on a free loopback port, Debian's
// Chromium driven through playwright-core, and local stand-ins for the outside media that the
// page names (the demo clips and the YouTube embed), since the test machines have no internet.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter, extname } from 'node:path';
import { inflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const PAGE_FILE = join(ROOT, 'assets', 'index.html');
export const BINARY = resolve(ROOT, process.env.HALVEX_BINARY || 'build/native/zorvane-halvex');

export const CLIP_HOST = 'test-videos.co.uk';
export const CLIP1_PATH = '/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4';
export const CLIP1 = `https://${CLIP_HOST}${CLIP1_PATH}`;
export const YT_HOST = 'www.youtube-nocookie.com';

/// Returns the first executable called `name` on PATH, or null.
function on_path(name) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const p = join(dir, name);
    if (dir && existsSync(p) && statSync(p).isFile()) return p;
  }
  return null;
}

/// Throws with what to install when a tool the suite needs is missing; the suite never skips.
function need_tool(name, install) {
  const p = on_path(name);
  if (!p) throw new Error(`${name} not found on PATH: install ${install}`);
  return p;
}

export function chromium_path() {
  const set = process.env.HALVEX_CHROMIUM;
  if (set) {
    if (!existsSync(set)) throw new Error(`HALVEX_CHROMIUM=${set} does not exist`);
    return set;
  }
  return need_tool('chromium', 'the Debian package chromium (or set HALVEX_CHROMIUM)');
}

async function playwright() {
  try {
    return await import('playwright-core');
  } catch {
    throw new Error('playwright-core is missing: run `npm ci` in the repository root');
  }
}

let media_dir = null;
/// Makes the stand-in media once per test process: the 10 s H.264 demo stand-in, a 30 s clip
/// for the local file, and a plain red JPEG texture.
export function media() {
  if (media_dir) return media_dir;
  const ffmpeg = need_tool('ffmpeg', 'the Debian package ffmpeg');
  const convert = need_tool('convert', 'the Debian package imagemagick');
  const dir = mkdtempSync(join(tmpdir(), 'halvex-media-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  execFileSync(ffmpeg, ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=10',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', join(dir, 'clip.mp4')]);
  execFileSync(ffmpeg, ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10:duration=30',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', join(dir, 'long.mp4')]);
  execFileSync(convert, ['-size', '64x64', 'xc:#ff0000', join(dir, 'texture.jpg')]);
  media_dir = { dir, clip: join(dir, 'clip.mp4'), long: join(dir, 'long.mp4'), texture: join(dir, 'texture.jpg') };
  return media_dir;
}

/// Starts the launcher with `--port 0 --no-open` plus `args`; resolves to its URL and a stop().
export function start_launcher(args = []) {
  if (!existsSync(BINARY)) throw new Error(`launcher not found at ${BINARY}: build it first or set HALVEX_BINARY`);
  return new Promise((resolve_, reject) => {
    const proc = spawn(BINARY, ['--port', '0', '--no-open', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    process.on('exit', () => proc.kill('SIGKILL'));
    let out = '';
    let err = '';
    const fail = (why) => { proc.kill('SIGKILL'); reject(new Error(`${why}\nstdout: ${out}\nstderr: ${err}`)); };
    const timer = setTimeout(() => fail('launcher printed no banner'), 10000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`launcher exited with ${code}\nstderr: ${err}`)); });
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const m = /^Halvex Player theme=\S+ geometry=\S+ fullscreen=[01] (http:\/\/127\.0\.0\.1:(\d+)\/\S*)$/.exec(out.slice(0, nl));
      if (!m || m[2] === '0') return fail('unexpected banner line');
      proc.removeAllListeners('exit');
      resolve_({
        url: m[1],
        origin: `http://127.0.0.1:${m[2]}`,
        banner: out.slice(0, nl),
        stop: () => new Promise((done) => { proc.once('exit', done); proc.kill('SIGTERM'); }),
      });
    });
  });
}

/// Runs the launcher to completion (for the listing options) and returns its result.
export function run_launcher(args) {
  if (!existsSync(BINARY)) throw new Error(`launcher not found at ${BINARY}: build it first or set HALVEX_BINARY`);
  return spawnSync(BINARY, args, { encoding: 'utf8', timeout: 10000 });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.jpg': 'image/jpeg', '.mp4': 'video/mp4' };

/// A plain static server on 127.0.0.1 for `files`, a map from path to file; others get 404.
export function start_static(files) {
  const server = createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    origin: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((d) => { server.closeAllConnections(); server.close(d); }),
  })));
}

/// Launches Chromium headless with the flags that keep it off the network.
export async function launch_browser() {
  const { chromium } = await playwright();
  return chromium.launch({
    executablePath: chromium_path(),
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic'],
  });
}

/// Answers a request with `body`, honouring a byte range as the media pipeline asks for one.
export function fulfill_bytes(route, body, type) {
  const range = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || '');
  if (!range) return route.fulfill({ status: 200, contentType: type, body, headers: { 'Accept-Ranges': 'bytes' } });
  const start = +range[1];
  const end = range[2] ? Math.min(+range[2], body.length - 1) : body.length - 1;
  return route.fulfill({
    status: 206, contentType: type, body: body.subarray(start, end + 1),
    headers: { 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${body.length}` },
  });
}

/// Opens a context and page with the outside media routed to local stand-ins. `seen` records
/// what the page asked for outside (`clips`, `youtube`, and `outside` for anything else, which
/// is refused) and the page's uncaught errors (`errors`).
export async function open_page(browser, { viewport = { width: 1600, height: 1100 }, javaScriptEnabled = true } = {}) {
  const clip = readFileSync(media().clip);
  const context = await browser.newContext({ viewport, javaScriptEnabled, deviceScaleFactor: 1 });
  const seen = { clips: [], youtube: [], outside: [], errors: [] };
  await context.route(`https://${CLIP_HOST}/**`, (route) => {
    seen.clips.push(route.request().url());
    return fulfill_bytes(route, clip, 'video/mp4');
  });
  await context.route(`https://${YT_HOST}/**`, (route) => {
    seen.youtube.push(route.request().url());
    return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>embed stand-in</title><p>embed stand-in' });
  });
  // Anything else outside the loopback address is a fault of the page: refuse and record it.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
    const u = route.request().url();
    if (u.startsWith(`https://${CLIP_HOST}/`) || u.startsWith(`https://${YT_HOST}/`)) return route.fallback();
    seen.outside.push(u);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => seen.errors.push(e.message));
  return { context, page, seen };
}

/// Opens a page on `url` as open_page does, closing its context when test `t` ends.
export async function visit(t, browser, url, options) {
  const opened = await open_page(browser, options);
  t.after(() => opened.context.close());
  if (options?.before_load) await options.before_load(opened.page);
  await opened.page.goto(url);
  return opened;
}

/// Waits until the stage video has started playing the routed demo clip.
export async function wait_playing(page) {
  await page.waitForFunction(() => { const v = document.getElementById('v'); return !v.paused && v.readyState >= 3 && v.currentTime > 0; });
}

/// The colour of one screen pixel as [r, g, b], read from a 1x1 PNG capture. With a single
/// pixel every PNG row filter predicts from zeros, so the inflated row is the raw pixel.
export async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const idat = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (type === 'IHDR' && (png[at + 16] !== 8 || png[at + 8 + 12] !== 0)) throw new Error('unexpected PNG format');
    if (type === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const row = inflateSync(Buffer.concat(idat));
  return [row[1], row[2], row[3]];
}
