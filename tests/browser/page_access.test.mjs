// The player for the pointer and for assistive technology: a click at the playing label's place
// reaches the video's own controls, the label looks as it did, the names that the page's script
// gives are in the browser's accessibility tree, and axe-core finds no control without a label
// in three themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, ENGINE, suite_context, visit, wait_playing, decode_png, manual_clock } from './harness.mjs';

const ctx = suite_context();

/// The label's box on a 1440 px wide window, as the reporter had it.
const label_box = (page) => page.evaluate(() => {
  const r = document.querySelector('#stage .playing').getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
});

test('a click at the label\'s place reaches the video\'s play control', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1440, height: 900 } });
  await wait_playing(page);
  await page.evaluate(() => v.pause());
  const b = await label_box(page);
  // Every point of the label belongs to the video now.
  const hits = await page.evaluate((b) => [[0.02, 0.5], [0.5, 0.5], [0.98, 0.5], [0.5, 0.05], [0.5, 0.95]]
    .map(([fx, fy]) => document.elementFromPoint(b.x + fx * b.width, b.y + fy * b.height).id), b);
  assert.deepEqual(hits, ['v', 'v', 'v', 'v', 'v']);
  // The native play button lies under the label's left end in both engines.
  const at = [b.x + 12, b.y + b.height / 2];
  await page.click_at(...at);
  await page.wait_for(() => !v.paused);
  await page.click_at(...at);
  await page.wait_for(() => v.paused);
});

test('after a click on the video\'s own play button the page\'s keys still act', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1440, height: 900 } });
  await wait_playing(page);
  const b = await label_box(page);
  await page.click_at(b.x + 12, b.y + b.height / 2);
  await page.wait_for(() => v.paused);
  const time = await page.evaluate(() => v.currentTime);
  for (const key of ['m', 'ArrowDown', '0']) await page.keys(key);
  assert.deepEqual(await page.evaluate(() => [v.paused, v.muted, v.volume, v.currentTime]), [true, false, 0.95, 0], `paused at ${time}, then m, down, 0`);
});

test('Tab passes through the video to the side panel', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  await page.evaluate(() => document.getElementById('theme').focus());
  const seen = [];
  for (let i = 0; i < 12 && seen.at(-1) !== 'BUTTON.item'; i++) {
    await page.keys('Tab');
    seen.push(await page.evaluate(() => `${document.activeElement.tagName}${document.activeElement.className ? '.' + document.activeElement.className : ''}`));
  }
  assert.equal(seen.at(-1), 'BUTTON.item', `focus went ${seen.join(', ')}`);
  assert.ok(seen.includes('VIDEO'), `the video is on the way: ${seen.join(', ')}`);
});

test('the label looks as it did: only its pointer events changed', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width: 1440, height: 900 }, before_load: manual_clock });
  await page.evaluate(() => { v.style.visibility = 'hidden'; });
  const b = await label_box(page);
  const clip = { x: Math.floor(b.x) - 4, y: Math.floor(b.y) - 4, width: Math.ceil(b.width) + 8, height: Math.ceil(b.height) + 8 };
  assert.equal(await page.evaluate(() => document.querySelector('.playing').getAttribute('style')), 'pointer-events: none;');
  const now = decode_png(await page.screenshot({ clip }));
  await page.evaluate(() => document.querySelector('.playing').removeAttribute('style'));
  const before_ = decode_png(await page.screenshot({ clip }));
  assert.ok(now.rgb.equals(before_.rgb), 'the same pixels with and without the pointer-events setting');
});

test('the names are in the accessibility tree', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  await wait_playing(page);
  const attrs = () => page.evaluate(() => ({
    video: v.getAttribute('aria-label'), file: document.getElementById('file').getAttribute('aria-label'),
    volume: vol.getAttribute('aria-valuetext'), note: document.getElementById('note').getAttribute('aria-live'),
  }));
  assert.deepEqual(await attrs(), { video: 'Video', file: 'Open a local video file', volume: '80%', note: 'polite' });
  if (ENGINE === 'chromium') {
    const nodes = await page.ax_nodes();
    const find = (role, name) => nodes.filter((n) => n.role === role && n.name === name).length;
    assert.equal(find('Video', 'Video'), 1, 'the video by name');
    assert.equal(find('button', 'Open a local video file'), 1, 'the file chooser by name');
    assert.ok(nodes.some((n) => n.role === 'paragraph' && n.live === 'polite'), 'the note as a polite live region');
    assert.match(await page.aria_snapshot('.bar'), /^- button "Open a local video file"$/m);
  } else {
    assert.deepEqual(await page.aria_ids('Video'), ['v'], 'the video by name');
    assert.deepEqual(await page.aria_ids('Volume', 'slider'), ['vol'], 'the volume slider by name');
  }
  // The value text follows the slider, moved by its own keys or by the page's.
  await page.press('#vol', 'ArrowLeft');
  assert.equal((await attrs()).volume, '75%');
  await page.evaluate(() => document.activeElement.blur());
  await page.keys('ArrowUp');
  await page.keys('ArrowUp');
  assert.equal((await attrs()).volume, '85%');
});

const AXE = readFileSync(join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
// What axe reports that comes from what the page fixes (the README lists each with its reason):
// no language attribute, content outside landmarks, and the white labels on the accent colour
// of a dark theme's badge and bar buttons.
const FIXED = {
  'html-has-lang': ['html'],
  region: null,
  'color-contrast': ['.badge', '#play', '#back', '#fwd', '#load', '#fs'],
};

/// axe-core's violations in the page as it stands: [rule, the nodes' selectors].
async function axe(page) {
  await page.evaluate((src) => { (0, eval)(src); }, AXE);
  return page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => [v.id, v.nodes.map((n) => n.target.join(' '))]));
}

// [theme, the rules axe breaks there]
const THEMES = [
  ['github-dark', ['color-contrast', 'html-has-lang', 'region']],
  ['github-light', ['html-has-lang', 'region']],
  ['dracula', ['color-contrast', 'html-has-lang', 'region']],
];
for (const [theme, rules] of THEMES) {
  test(`axe-core in ${theme}: no control without a label, and nothing beyond what the page fixes`, async (t) => {
    const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/?theme=${theme}&skin=`, { viewport: { width: 1440, height: 900 } });
    await wait_playing(page);
    const found = await axe(page);
    assert.deepEqual(found.map(([id]) => id).sort(), rules);
    for (const [id, nodes] of found) if (FIXED[id]) assert.deepEqual(nodes, FIXED[id], id);
    // Without the file chooser's name, axe sees the fault it had.
    await page.evaluate(() => document.getElementById('file').removeAttribute('aria-label'));
    const again = Object.fromEntries(await axe(page));
    assert.deepEqual(again.label, ['#file']);
  });
}

for (const [theme] of THEMES) {
  test(`axe-core in ${theme} with the key list open: nothing in the list`, async (t) => {
    const { page } = await visit(t, ctx.browser, `${ctx.launcher.origin}/?theme=${theme}&skin=`, { viewport: { width: 1440, height: 900 } });
    await wait_playing(page);
    // A control focused once gives the window the focus, which a fresh Firefox page lacks.
    await page.evaluate(() => { document.getElementById('play').focus(); document.activeElement.blur(); });
    await page.keys('Shift+?');
    await page.wait_for(() => document.querySelector('dialog[open]') !== null);
    const found = await axe(page);
    const in_list = await page.evaluate((all) => all.filter((sel) => document.querySelector(sel)?.closest('dialog')), found.flatMap(([, nodes]) => nodes));
    assert.deepEqual(in_list, [], JSON.stringify(found));
    for (const [id] of found) assert.ok(Object.hasOwn(FIXED, id), `a rule beyond what the page fixes: ${id}`);
  });
}
