// node bench/page_load.mjs RUNS URL...
//
// Prints, for each URL, the median time in ms from navigation to the load event in headless
// Chromium, one number a line. The URLs take turns, each load in a fresh context (empty cache),
// and every request off 127.0.0.1 is aborted, so the same file costs the same wherever it is
// served from and only the server differs.
import { existsSync } from 'node:fs';

const [runs_text, ...urls] = process.argv.slice(2);
const runs = Number(runs_text);
if (!(runs > 0) || urls.length === 0) {
  console.error('usage: node bench/page_load.mjs RUNS URL...');
  process.exit(2);
}
const executablePath = process.env.HALVEX_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(executablePath)) {
  console.error(`${executablePath} is missing: install the Debian package chromium (or set HALVEX_CHROMIUM)`);
  process.exit(2);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('playwright-core is missing: run `npm ci` in the repository root');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath,
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-gpu', '--disable-quic'],
});
const times = urls.map(() => []);
try {
  // One unmeasured load each warms the browser's own start-up out of the figures.
  for (let round = -1; round < runs; round++) {
    for (const [i, url] of urls.entries()) {
      const context = await browser.newContext();
      await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
      const page = await context.newPage();
      const response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
      if (!response || response.status() !== 200) throw new Error(`${url}: status ${response && response.status()}`);
      const ms = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
      if (round >= 0) times[i].push(ms);
      await context.close();
    }
  }
} finally {
  await browser.close();
}
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
for (const t of times) console.log(median(t).toFixed(2));
