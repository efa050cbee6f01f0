// Shared set-up for the browser suites: the real launcher on a free loopback port, a browser
// engine under a thin driver, and local stand-ins for the outside media that the page names
// (the demo clips and the YouTube embed), since the test machines have no internet.
//
// Every check is written once against the driver's page object below. Two engines implement
// it: Debian's Chromium through playwright-core, and Debian's Firefox ESR through puppeteer-core
// over WebDriver BiDi. HALVEX_ENGINE picks the engine of a suite run (chromium by default).
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter, extname } from 'node:path';
import { inflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';

export const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const PAGE_FILE = join(ROOT, 'assets', 'index.html');
export const BINARY = resolve(ROOT, process.env.HALVEX_BINARY || 'build/native/zorvane-halvex');

export const CLIP_HOST = 'test-videos.co.uk';
export const CLIP1_PATH = '/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4';
export const CLIP1 = `https://${CLIP_HOST}${CLIP1_PATH}`;
export const YT_HOST = 'www.youtube-nocookie.com';

export const ENGINES = ['chromium', 'firefox'];
export const ENGINE = process.env.HALVEX_ENGINE || 'chromium';
if (!ENGINES.includes(ENGINE)) throw new Error(`HALVEX_ENGINE=${ENGINE}: expected one of ${ENGINES.join(', ')}`);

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

/// The engine's executable: the setting `variable` when given, else `name` on PATH.
function browser_path(variable, name, install) {
  const set = process.env[variable];
  if (set) {
    if (!existsSync(set)) throw new Error(`${variable}=${set} does not exist`);
    return set;
  }
  return need_tool(name, `${install} (or set ${variable})`);
}

export const chromium_path = () => browser_path('HALVEX_CHROMIUM', 'chromium', 'the Debian package chromium');
export const firefox_path = () => browser_path('HALVEX_FIREFOX', 'firefox-esr', 'the Debian package firefox-esr');

async function need_module(name) {
  try {
    return await import(name);
  } catch {
    throw new Error(`${name} is missing: run \`npm ci\` in the repository root`);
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

/// A test clip made once per test process in the media folder: `testsrc` of `size` at `rate`
/// frames per second for `seconds`, H.264 in MP4, under `name`; returns its path.
export function make_clip(name, size, rate, seconds) {
  const path = join(media().dir, name);
  if (!existsSync(path)) {
    execFileSync(need_tool('ffmpeg', 'the Debian package ffmpeg'), ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=${rate}:duration=${seconds}`,
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path]);
  }
  return path;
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

/// The set-up of a suite against one launcher and this run's engine: the stand-in media made,
/// the launcher started with `args` and the browser launched before the suite's tests, both
/// ended after them. The result's `launcher` and `browser` are set once that first hook has run;
/// `also` runs inside it, for a suite's own servers, and its result's `stop` runs at the end.
export function suite_context(args = [], also = null) {
  const ctx = { launcher: null, browser: null, extra: null };
  before(async () => {
    media();
    ctx.launcher = await start_launcher(args);
    ctx.extra = also ? await also() : null;
    ctx.browser = await launch_browser();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.extra?.stop();
    await ctx.launcher?.stop();
  });
  return ctx;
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

/// The answer to a request for `body`, honouring a byte range as the media pipeline asks for
/// one: { status, headers, body }.
export function bytes_answer(range_header, body, type) {
  const range = /bytes=(\d+)-(\d*)/.exec(range_header || '');
  if (!range) return { status: 200, headers: { 'Content-Type': type, 'Accept-Ranges': 'bytes' }, body };
  const start = +range[1];
  const end = range[2] ? Math.min(+range[2], body.length - 1) : body.length - 1;
  return {
    status: 206, body: body.subarray(start, end + 1),
    headers: { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${body.length}` },
  };
}

/// Answers a playwright route with `body` as bytes_answer does.
export function fulfill_bytes(route, body, type) {
  const a = bytes_answer(route.request().headers().range, body, type);
  return route.fulfill({ status: a.status, headers: a.headers, body: a.body });
}

let clip_bytes = null;
/// What the page may reach: the loopback address passes; the demo clips' host gets the local
/// clip and YouTube's embed host a stand-in page (both recorded); anything else outside is a
/// fault of the page, refused and recorded. Returns 'pass', 'refuse' or an answer.
function decide(url, headers, seen) {
  if (!/^https?:/.test(url) || /^https?:\/\/127\.0\.0\.1[:/]/.test(url)) return 'pass';
  if (url.startsWith(`https://${CLIP_HOST}/`)) {
    seen.clips.push(url);
    clip_bytes ??= readFileSync(media().clip);
    return bytes_answer(headers.range, clip_bytes, 'video/mp4');
  }
  if (url.startsWith(`https://${YT_HOST}/`)) {
    seen.youtube.push(url);
    return { status: 200, headers: { 'Content-Type': 'text/html' }, body: Buffer.from('<!doctype html><title>embed stand-in</title><p>embed stand-in') };
  }
  seen.outside.push(url);
  return 'refuse';
}

// ---- The engines. Each opens pages whose object has the same small set of methods:
//   goto(url), evaluate(fn, arg), wait_for(fn, arg, timeout), click(sel), fill(sel, text),
//   select(sel, value), press(sel, key), set_files(sel, paths), drag([x, y], [x, y]),
//   screenshot({ clip, full_page }) -> Buffer, resize(width, height), init_script(fn), close(),
//   click_at(x, y), keys(combo) on the focused element ("Control+k", "Space"), key_down(key) and
//   key_up(key) for a held key (a second key_down without key_up is a repeat).
// Selectors are plain CSS; the page object records into `seen` what the page asked for. What
// only one engine's driver reaches has its own method: in Chromium os_drop (a drag from outside
// the page), aria_snapshot, ax_nodes and captions_menu; in Firefox aria_ids.

const CHROMIUM_ARGS = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-first-run', '--disable-gpu', '--disable-quic'];

async function launch_chromium() {
  const { chromium } = await need_module('playwright-core');
  const browser = await chromium.launch({ executablePath: chromium_path(), args: CHROMIUM_ARGS });
  return {
    engine: 'chromium',
    close: () => browser.close(),
    async open({ viewport, javascript, seen }) {
      const context = await browser.newContext({ viewport, javaScriptEnabled: javascript, deviceScaleFactor: 1 });
      await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
        const a = decide(route.request().url(), route.request().headers(), seen);
        return a === 'refuse' ? route.abort() : route.fulfill(a);
      });
      const page = await context.newPage();
      page.on('pageerror', (e) => seen.errors.push(e.message));
      page.on('request', (r) => seen.requests.push(r.url()));
      page.on('response', (r) => seen.responses.push({ url: r.url(), type: r.headers()['content-type'] ?? null }));
      return {
        goto: (url) => page.goto(url),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        wait_for: (fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 50 }),
        click: (sel) => page.click(sel),
        click_at: (x, y) => page.mouse.click(x, y),
        keys: (combo) => page.keyboard.press(combo),
        key_down: (key) => page.keyboard.down(key),
        key_up: (key) => page.keyboard.up(key),
        fill: (sel, text) => page.fill(sel, text),
        select: (sel, value) => page.selectOption(sel, value),
        press: async (sel, key) => { await page.focus(sel); await page.keyboard.press(key); },
        set_files: (sel, paths) => page.setInputFiles(sel, paths),
        drag: async ([x0, y0], [x1, y1]) => { await page.mouse.move(x0, y0); await page.mouse.down(); await page.mouse.move(x1, y1, { steps: 5 }); await page.mouse.up(); },
        screenshot: ({ clip, full_page } = {}) => page.screenshot({ clip, fullPage: !!full_page }),
        resize: (width, height) => page.setViewportSize({ width, height }),
        init_script: (fn) => page.addInitScript(fn),
        // A drag from outside the page ended at (x, y), as the system hands it to the browser:
        // `data` is { items: [{ mimeType, data }], files: [paths] }.
        os_drop: async (x, y, data) => {
          const cdp = await context.newCDPSession(page);
          for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, x, y, data: { items: [], dragOperationsMask: 1, ...data } });
        },
        aria_snapshot: (sel) => page.locator(sel).ariaSnapshot(),
        // The entries of the video's own captions menu, opened by a click on its captions
        // button; the controls stand in the browser's own shadow tree, which CDP reaches.
        captions_menu: async () => {
          const cdp = await context.newCDPSession(page);
          const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
          const found = (re) => {
            const hits = [];
            const walk = (n) => {
              const a = n.attributes || [], i = a.indexOf('pseudo');
              if (i >= 0 && re.test(a[i + 1])) hits.push(n);
              for (const c of [...(n.children || []), ...(n.shadowRoots || [])]) walk(c);
            };
            walk(root);
            return hits;
          };
          const [button] = found(/toggle-closed-captions-button$/);
          if (!button) return null;
          const { object } = await cdp.send('DOM.resolveNode', { nodeId: button.nodeId });
          await cdp.send('Runtime.callFunctionOn', { objectId: object.objectId, functionDeclaration: 'function () { this.click(); }' });
          const text = (n) => (n.nodeType === 3 ? n.nodeValue : '') + [...(n.children || []), ...(n.shadowRoots || [])].map(text).join('');
          for (let tries = 0; tries < 50; tries++, await sleep(50)) {
            const { root: now } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
            root.children = now.children;
            const items = found(/text-track-list-item$/);
            if (items.length) return items.map(text);
          }
          return [];
        },
        // The browser's own accessibility tree, as { role, name, live } nodes.
        ax_nodes: async () => {
          const cdp = await context.newCDPSession(page);
          const { nodes } = await cdp.send('Accessibility.getFullAXTree');
          return nodes.filter((n) => !n.ignored).map((n) => ({ role: n.role?.value, name: n.name?.value ?? '', live: n.properties?.find((q) => q.name === 'live')?.value.value ?? null }));
        },
        close: () => context.close(),
      };
    },
  };
}

async function launch_firefox() {
  const puppeteer = await need_module('puppeteer-core');
  const start = (prefs) => puppeteer.launch({
    browser: 'firefox', executablePath: firefox_path(), headless: true,
    // Off the network beyond what the driver already switches off.
    extraPrefsFirefox: { 'network.dns.disablePrefetch': true, 'network.prefetch-next': false, 'network.http.speculative-parallel-limit': 0, ...prefs },
  });
  const browsers = { on: await start({}), off: null };
  return {
    engine: 'firefox',
    close: () => Promise.all(Object.values(browsers).filter(Boolean).map((b) => b.close())),
    async open({ viewport, javascript, seen }) {
      // This Firefox cannot switch scripts off per page over BiDi; a second browser started
      // with them off serves the pages that want none.
      if (!javascript) browsers.off ??= await start({ 'javascript.enabled': false });
      const context = await browsers[javascript ? 'on' : 'off'].createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ ...viewport, deviceScaleFactor: 1 });
      await page.setRequestInterception(true);
      page.on('request', (r) => {
        seen.requests.push(r.url());
        const a = decide(r.url(), r.headers(), seen);
        if (a === 'pass') r.continue();
        else if (a === 'refuse') r.abort();
        else r.respond({ status: a.status, headers: a.headers, body: a.body });
      });
      page.on('pageerror', (e) => seen.errors.push(e.message));
      page.on('response', (r) => seen.responses.push({ url: r.url(), type: r.headers()['content-type'] ?? null }));
      return {
        goto: (url) => page.goto(url),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        // Polled from here: the driver's own waiting runs in the page, which fails with scripts off.
        wait_for: async (fn, arg, timeout = 30000) => {
          for (const end = Date.now() + timeout; !(await page.evaluate(fn, arg)); await sleep(50)) {
            if (Date.now() > end) throw new Error(`waited ${timeout} ms in vain for ${fn}`);
          }
        },
        click: (sel) => page.click(sel),
        click_at: (x, y) => page.mouse.click(x, y),
        keys: async (combo) => {
          const [key, ...held] = combo.split('+').reverse();
          for (const m of held) await page.keyboard.down(m);
          await page.keyboard.press(key === 'Space' ? ' ' : key);
          for (const m of held.reverse()) await page.keyboard.up(m);
        },
        key_down: (key) => page.keyboard.down(key === 'Space' ? ' ' : key),
        key_up: (key) => page.keyboard.up(key === 'Space' ? ' ' : key),
        fill: (sel, text) => page.locator(sel).fill(text),
        select: (sel, value) => page.select(sel, value),
        press: async (sel, key) => { await page.focus(sel); await page.keyboard.press(key === 'Space' ? ' ' : key); },
        set_files: async (sel, paths) => (await page.$(sel)).uploadFile(...paths),
        drag: async ([x0, y0], [x1, y1]) => { await page.mouse.move(x0, y0); await page.mouse.down(); await page.mouse.move(x1, y1, { steps: 5 }); await page.mouse.up(); },
        screenshot: async ({ clip, full_page } = {}) => Buffer.from(await page.screenshot({ clip, fullPage: !!full_page })),
        resize: (width, height) => page.setViewport({ width, height, deviceScaleFactor: 1 }),
        init_script: (fn) => page.evaluateOnNewDocument(fn),
        // The ids of the elements that the browser's accessibility tree gives this name and
        // role (any role when none is given), found over BiDi.
        aria_ids: async (name, role) => Promise.all((await page.$$(`::-p-aria([name=${JSON.stringify(name)}]${role ? `[role=${JSON.stringify(role)}]` : ''})`)).map((h) => h.evaluate((e) => e.id))),
        close: () => context.close(),
      };
    },
  };
}

/// Launches `engine` headless; the result opens pages (see visit) and closes the browser.
export function launch_browser(engine = ENGINE) {
  return engine === 'firefox' ? launch_firefox() : launch_chromium();
}

/// Opens a page on `url` in its own browser context, closing it when test `t` ends. `seen`
/// records what the page asked for outside (`clips`, `youtube`, and `outside` for anything
/// else, which is refused), every request and response, and the page's uncaught errors.
export async function visit(t, browser, url, { viewport = { width: 1600, height: 1100 }, javascript = true, before_load } = {}) {
  const seen = { clips: [], youtube: [], outside: [], errors: [], requests: [], responses: [] };
  const page = await browser.open({ viewport, javascript, seen });
  t.after(() => page.close());
  if (before_load) await before_load(page, seen);
  await page.goto(url);
  return { page, seen };
}

/// Resolves to the first entry of `list` from index `from` on that passes `pred`, waiting for
/// it to arrive (requests and responses are recorded as they happen).
export async function next_seen(list, from, pred, timeout = 30000) {
  for (const end = Date.now() + timeout; Date.now() < end; await sleep(20)) {
    const hit = list.slice(from).find(pred);
    if (hit !== undefined) return hit;
  }
  throw new Error(`nothing matching arrived within ${timeout} ms; seen: ${JSON.stringify(list.slice(from))}`);
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/// Grows the window until it holds the whole page, so that no scrollbar narrows the layout
/// and a picture of the window is the full page at `width`; returns the page's height.
export async function fit_window(page, width) {
  for (let tries = 0; tries < 5; tries++) {
    const { height, inner } = await page.evaluate(() => ({ height: document.documentElement.scrollHeight, inner: innerHeight }));
    if (height === inner) return height;
    await page.resize(width, height);
  }
  throw new Error('the page height does not settle');
}

/// Waits until the stage video has started playing the routed demo clip.
export async function wait_playing(page) {
  await page.wait_for(() => { const v = document.getElementById('v'); return !v.paused && v.readyState >= 3 && v.currentTime > 0; });
}

/// Installed before load, replaces the page's timers by a clock that moves only when told:
/// window.halvex_clock.run(ms) fires, in order, every timer that falls due within ms.
function manual_timers() {
  let now = 0;
  let next_id = 1;
  const timers = new Map();
  const add = (fn, ms, every) => { const id = next_id++; timers.set(id, { fn, at: now + Math.max(0, +ms || 0), every }); return id; };
  window.setTimeout = (fn, ms) => add(fn, ms, 0);
  window.setInterval = (fn, ms) => add(fn, ms, Math.max(1, +ms || 0));
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  window.halvex_clock = {
    run(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at || (t.at === due[1].at && id < due[0]))) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every) t.at += t.every; else timers.delete(id);
        t.fn();
      }
      now = end;
    },
  };
}

/// Gives `page` the manual clock; call before load. run_clock(page, ms) then moves it.
export const manual_clock = (page) => page.init_script(manual_timers);
export const run_clock = (page, ms) => page.evaluate((n) => window.halvex_clock.run(n), ms);

/// Decodes a PNG capture of 8-bit RGB or RGBA, not interlaced, as the engines write them:
/// { width, height, rgb } with three bytes per pixel, row by row.
export function decode_png(png) {
  let width = 0, height = 0, channels = 0;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (type === 'IHDR') {
      width = png.readUInt32BE(at + 8);
      height = png.readUInt32BE(at + 12);
      channels = { 2: 3, 6: 4 }[png[at + 17]];
      if (png[at + 16] !== 8 || !channels || png[at + 20] !== 0) throw new Error('unexpected PNG format');
    }
    if (type === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y ? rows.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      let p = a;
      if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter === 0) p = 0;
      out[i] = (src[i] + p) & 255;
    }
  }
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += channels) rows.copy(rgb, i, j, j + 3);
  return { width, height, rgb };
}

/// The colour of one screen pixel as [r, g, b], read from a 1x1 capture.
export async function pixel(page, x, y) {
  const { rgb } = decode_png(await page.screenshot({ clip: { x, y, width: 1, height: 1 } }));
  return [rgb[0], rgb[1], rgb[2]];
}
