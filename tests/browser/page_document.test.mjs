// The player page as a document: its bytes, its outline and texts, its layout, the page with
// scripts switched off, the player frame after load, and the catalogues it shares with the
// launcher.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { ROOT, PAGE_FILE, CLIP1, suite_context, run_launcher, visit, media } from './harness.mjs';

const ctx = suite_context();

const raw = readFileSync(PAGE_FILE);

test('the page file is compact UTF-8 of 18 lines, and the generator reproduces it', async () => {
  const text = new TextDecoder('utf-8', { fatal: true }).decode(raw);
  const lines = text.split('\n');
  const checks = [
    ['no BOM', raw.subarray(0, 3).toString('hex') !== 'efbbbf'],
    ['no zero byte', !raw.includes(0)],
    ['18 lines', lines.length === 18],
    ['no line feed after the last line', !text.endsWith('\n')],
    ['no carriage return', !text.includes('\r')],
    ['no indented line', lines.every((l) => !/^\s/.test(l))],
    ['lower-case doctype first', lines[0] === '<!doctype html>'],
    ['framewrap closes the body', /<script id=framewrap>[^<]*<\/script><\/body><\/html>$/.test(text)],
  ];
  for (const [what, ok] of checks) assert.ok(ok, what);
  const gen = spawnSync(process.execPath, [join(ROOT, 'tools', 'make_page.mjs'), '--check'], { encoding: 'utf8' });
  assert.equal(gen.status, 0, gen.stderr);
});

test('the launcher serves the page file byte for byte', async () => {
  const res = await fetch(ctx.launcher.url);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(raw));
});

test('the outline of the static markup', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const outline = await page.evaluate(async (src) => {
    const d = new DOMParser().parseFromString(src, 'text/html');
    const sig = (n) => n.nodeType === 8 ? `<!--${n.data}-->` : n.nodeType === 3 ? '#text'
      : n.nodeName.toLowerCase() + (n.id ? `#${n.id}` : '') + (n.className ? `.${n.className}` : '');
    return {
      doctype: d.doctype.name,
      html_attributes: d.documentElement.getAttributeNames(),
      head: [...d.head.childNodes].map(sig).filter((s) => s !== '#text'),
      charset: d.querySelector('meta').getAttribute('charset'),
      body: [...d.body.childNodes].map(sig).filter((s) => s !== '#text'),
      header: [...d.querySelector('header').children].map(sig),
      main: [...d.querySelector('main').children].map(sig),
      stage: [...d.getElementById('stage').children].map(sig),
      panel: [...d.getElementById('panel').children].map(sig),
      bar: [...d.querySelector('.bar').children].map(sig),
      skinpicker: [...d.getElementById('skinpicker').children].map(sig),
      equnique: [...d.getElementById('equnique').children].map(sig),
      video_attributes: d.getElementById('v').getAttributeNames(),
      video_src: d.getElementById('v').getAttribute('src'),
      outside: d.querySelectorAll('link,script[src],img,iframe,[lang]').length,
    };
  }, raw.toString('utf8'));
  assert.deepEqual(outline, {
    doctype: 'html',
    html_attributes: [],
    head: ['meta', 'title', 'style', 'style#frametrim', 'style#panelside'],
    charset: 'utf-8',
    body: ['header', 'main', 'div.bar', 'script', '<!--SKIN-->', 'section#skinpicker', '<!--/SKIN-->',
      '<!--EQUNIQUE-->', 'section#equnique', 'script', '<!--/EQUNIQUE-->', 'script#framewrap'],
    header: ['h1', 'span.badge', 'span', 'label'],
    main: ['section#stage', 'aside#panel'],
    stage: ['video#v', 'div.playing'],
    panel: ['h2', 'button.item', 'button.item', 'button.item', 'button.item', 'button.item', 'p#note'],
    bar: ['button#play', 'button#back', 'button#fwd', 'label', 'label', 'input#url', 'button#load', 'input#file', 'button#fs'],
    skinpicker: ['h2', 'label', 'script'],
    equnique: ['h2', 'div', 'p', 'ul'],
    video_attributes: ['id', 'controls', 'muted', 'loop', 'playsinline', 'src'],
    video_src: CLIP1,
    outside: 0,
  });
});

test('the exact texts and control attributes', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  // [selector, what to read, expected]
  const rows = [
    ['title', 'text', 'Halvex Player — ZORVANE 620/620'],
    ['h1', 'text', '▶ ZORVANE Halvex Player'],
    ['.badge', 'text', 'PLAYER 620 / 620'],
    ['header > span:not(.badge)', 'text', 'halvex, 620-player gallery, skins, scopes, switcher, signage'],
    ['header label', 'first', 'Theme '],
    ['.playing', 'text', '▶ PLAYING demo video'],
    ['#panel h2', 'text', 'Halvex Player controls'],
    ['.item', 'all', ['Gallery 620', 'Switcher', 'Scopes', 'Skin picker', 'Signage zones']],
    ['#note', 'text', 'Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.'],
    ['.bar button', 'all', ['▶ Play/Pause', '-10s', '+10s', 'Load', 'Fullscreen']],
    ['.bar label', 'first', 'Volume '],
    ['.bar label:nth-of-type(2)', 'first', 'Speed '],
    ['#speed option', 'all', ['.25', '.5', '1', '1.5', '2']],
    ['#speed option', 'values', ['.25', '.5', '1', '1.5', '2']],
    ['#speed option[selected]', 'all', ['1']],
    ['#vol', 'attrs', { id: 'vol', type: 'range', min: '0', max: '1', step: '.05', value: '.8' }],
    ['#url', 'attrs', { id: 'url', placeholder: 'MP4/WebM or YouTube URL', size: '34' }],
    ['#file', 'attrs', { id: 'file', type: 'file', accept: 'video/*' }],
    ['#skinpicker h2', 'text', 'Photo skin (100 real textures)'],
    ['#skinpicker label', 'first', 'Skin '],
    ['#equnique h2', 'text', '108-band equalizer · rotary knobs · tall · panel left'],
    ['#srcname', 'text', 'Big Buck Bunny (test-videos.co.uk)'],
    ['#equnique li', 'all', [
      `Source 1: Big Buck Bunny (test-videos.co.uk) — ${CLIP1}`,
      'Source 2: Sintel (test-videos.co.uk) — https://test-videos.co.uk/vids/sintel/mp4/h264/720/Sintel_720_10s_5MB.mp4',
      'YouTube URL embed + local file picker']],
  ];
  for (const [sel, how, want] of rows) {
    const got = await page.evaluate(([sel, how, src]) => {
      const els = [...document.querySelectorAll(sel)];
      if (how === 'all') return els.map((e) => e.textContent);
      if (how === 'values') return els.map((e) => e.value);
      // The markup's attributes, as served: the page's script adds names for assistive
      // technology to some controls at run time.
      if (how === 'attrs') {
        const el = new DOMParser().parseFromString(src, 'text/html').querySelector(sel);
        return Object.fromEntries(el.getAttributeNames().map((n) => [n, el.getAttribute(n)]));
      }
      if (how === 'first') return els[0].firstChild.data;
      return els.length === 1 ? els[0].textContent : `${els.length} matches`;
    }, [sel, how, raw.toString('utf8')]);
    assert.deepEqual(got, want, sel);
  }
  const ids = ['v', 'stage', 'panel', 'note', 'theme', 'play', 'back', 'fwd', 'vol', 'speed', 'url', 'load', 'file', 'fs',
    'skinpicker', 'skin', 'equnique', 'srcname', 'playclock', 'playerframe', 'framewrap', 'frametrim', 'panelside'];
  const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), ids);
  assert.deepEqual(counts, ids.map(() => 1), 'each id on exactly one element');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.item').length), 5);
  assert.equal(await page.evaluate(() => document.querySelector('#equnique p').textContent).then((s) => s.replace(/\d\d:\d\d \/ \S+ · \S+$/, 'CLOCK')),
    'Now playing source: Big Buck Bunny (test-videos.co.uk) · CLOCK');
});

test('the style blocks hold their rules in order', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const selectors = await page.evaluate(() => [...document.styleSheets].map((s) => [s.ownerNode.id, [...s.cssRules].map((r) => r.selectorText)]));
  assert.deepEqual(selectors, [
    ['', [':root', '*', 'body', 'header', 'h1', '.badge', 'main', '#stage', 'video', '.playing', '#panel', '.item',
      'button, select, input', '.bar', '.bar button', 'body.glow #stage', 'body.crt video', 'body.crt #stage::after']],
    ['frametrim', ['body', '#playerframe', '#playerframe header, #playerframe .bar', '#playerframe main',
      '.light body', '.light #playerframe header, .light #playerframe .bar']],
    ['panelside', ['main', '#panel']],
  ]);
  // The glow and crt hooks stay inert: no script of the page puts those classes on the body.
  const hooks = await page.evaluate(() => {
    const before = [getComputedStyle(document.getElementById('stage')).boxShadow, getComputedStyle(document.getElementById('v')).filter];
    document.body.classList.add('glow', 'crt');
    const after = [getComputedStyle(document.getElementById('stage')).boxShadow, getComputedStyle(document.getElementById('v')).filter,
      getComputedStyle(document.getElementById('stage'), '::after').backgroundImage];
    return { before, after, classes: document.body.className };
  });
  assert.deepEqual(hooks.before, ['none', 'none']);
  assert.match(hooks.after[0], /^rgb\(88, 166, 255\) 0px 0px 70px/);
  assert.equal(hooks.after[1], 'contrast(1.15) saturate(0.75)');
  assert.match(hooks.after[2], /^repeating-linear-gradient/);
});

/// Boxes of the main layout parts, and which rows the bar and header items fall on.
function layout(page) {
  return page.evaluate(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
    const rows = (els) => { const tops = []; for (const e of els) { const r = e.getBoundingClientRect(); if (!tops.some((t) => r.top < t.bottom && t.top < r.bottom)) tops.push(r); } return tops.length; };
    return {
      main: box(document.querySelector('main')),
      panel: box(document.getElementById('panel')),
      stage: box(document.getElementById('stage')),
      video: box(document.getElementById('v')),
      bar_rows: rows(document.querySelector('.bar').children),
      header_rows: rows(document.querySelector('header').children),
    };
  });
}

test('layout: side panel on the left at 320 px, stage at least 480 px high, only the bar wraps', async (t) => {
  const bar_rows = {};
  for (const width of [1600, 640]) {
    const { page } = await visit(t, ctx.browser, ctx.launcher.url, { viewport: { width, height: 900 } });
    const l = await layout(page);
    assert.equal(l.panel.width, 320, `${width}: panel width`);
    assert.equal(l.panel.left, l.main.left + 16, `${width}: panel in the first column`);
    assert.equal(l.stage.left, l.panel.right + 16, `${width}: stage in the second column after the gap`);
    assert.equal(l.stage.right, l.main.right - 16, `${width}: stage takes the rest`);
    assert.ok(l.stage.height >= 480 && l.video.height >= 480, `${width}: stage min height`);
    assert.equal(l.panel.height, l.stage.height, `${width}: one stretched row`);
    assert.equal(l.header_rows, 1, `${width}: header stays one row`);
    bar_rows[width] = l.bar_rows;
  }
  assert.ok(bar_rows[640] > bar_rows[1600], `bar wraps onto more rows when narrow: ${JSON.stringify(bar_rows)}`);
});

test('with scripts switched off the static markup shows in the default colours', async (t) => {
  const { page, seen } = await visit(t, ctx.browser, ctx.launcher.url, { javascript: false });
  await page.wait_for(() => document.getElementById('v').readyState >= 1);
  const got = await page.evaluate(() => {
    const bg = (s) => getComputedStyle(document.querySelector(s)).backgroundColor;
    const root = getComputedStyle(document.documentElement);
    return {
      header: bg('header'), panel: bg('#panel'), bar: bg('.bar'), body: bg('body'),
      text: getComputedStyle(document.body).color,
      vars: ['--bg', '--panel', '--txt', '--acc'].map((p) => root.getPropertyValue(p).trim()),
      panel_left: document.getElementById('panel').getBoundingClientRect().left < document.getElementById('stage').getBoundingClientRect().left,
      themes: document.querySelectorAll('#theme option').length,
      speed: document.getElementById('speed').value,
      vol: document.getElementById('vol').valueAsNumber,
      paused: document.getElementById('v').paused,
      framed: !!document.getElementById('playerframe'),
    };
  });
  assert.deepEqual(got, {
    header: 'rgb(22, 27, 34)', panel: 'rgb(22, 27, 34)', bar: 'rgb(22, 27, 34)', body: 'rgb(16, 16, 20)',
    text: 'rgb(230, 237, 243)', vars: ['#0d1117', '#161b22', '#e6edf3', '#58a6ff'],
    panel_left: true, themes: 0, speed: '1', vol: 0.8, paused: true, framed: false,
  });
  assert.deepEqual(seen.clips, [CLIP1], 'the markup source only, without the 3 s fragment');
});

test('after load the body holds only the frame, with the former body nodes in order', async (t) => {
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const got = await page.evaluate((src) => {
    const sig = (n) => `${n.nodeType}:${n.nodeName}:${n.id || ''}:${n.nodeType === 1 ? '' : n.data}`;
    const parsed = [...new DOMParser().parseFromString(src, 'text/html').body.childNodes].map(sig);
    const frame = document.getElementById('playerframe');
    return {
      body: [...document.body.childNodes].map(sig),
      frame_attributes: frame.getAttributeNames(),
      frame: [...frame.childNodes].map(sig),
      parsed,
      last: frame.lastChild.id,
    };
  }, raw.toString('utf8'));
  assert.deepEqual(got.body, ['1:DIV:playerframe:']);
  assert.deepEqual(got.frame, got.parsed);
  assert.equal(got.last, 'framewrap');
  assert.deepEqual(got.frame_attributes, ['id', 'style']);
});

test('the page catalogues agree with the launcher, name for name and in order', async (t) => {
  const themes = run_launcher(['--theme']);
  const skins = run_launcher(['--skin']);
  assert.equal(themes.status, 0, themes.stderr);
  assert.equal(skins.status, 0, skins.stderr);
  const { page } = await visit(t, ctx.browser, ctx.launcher.url);
  const got = await page.evaluate(() => ({
    keys: Object.keys(THEMES),
    rows: Object.values(THEMES),
    chooser: [...document.querySelectorAll('#theme option')].map((o) => [o.value, o.textContent]),
    options: [...document.querySelectorAll('#skin option')].map((o) => [o.value, o.textContent, o.defaultSelected]),
    skin_children: document.getElementById('skin').children.length,
  }));
  assert.equal(got.keys.join(' ') + '\n', themes.stdout, 'THEMES keys against --theme');
  assert.deepEqual(got.chooser, got.keys.map((k) => [k, k]));
  assert.ok(got.rows.every((r) => r.length === 4 && r.every((c) => /^#[0-9a-f]{6}$/.test(c))), 'four colours per row');
  assert.equal(got.skin_children, 101);
  assert.deepEqual(got.options[0], ['', 'none', false]);
  assert.equal(got.options.slice(1).map((o) => o[0] + '\n').join(''), skins.stdout, 'menu values against --skin');
  assert.ok(got.options.every((o) => o[2] === false), 'no option selected in the markup');
  const rule = (name) => name.split('_').map((w) => w[0].toUpperCase() + w.slice(1)).join(' ');
  const exceptions = { 7: 'Brushed Concrete ', 97: 'Brown Floor Tilles' };
  for (let n = 1; n <= 100; n++) {
    const [value, label] = got.options[n];
    assert.equal(label, exceptions[n] ?? rule(value), `skin ${n} (${value})`);
  }
  assert.deepEqual([got.options[7][0], got.options[97][0]], ['brushed_concrete', 'brown_floor_tiles']);
  // The table's literal form in the source: one object, quoted keys and colours, ", " between.
  const literal = /<script>const THEMES=(\{[^}]*\});/.exec(raw.toString('utf8'))[1];
  const row = '"[a-z-]+": \\["#[0-9a-f]{6}"(, "#[0-9a-f]{6}"){3}\\]';
  assert.match(literal, new RegExp(`^\\{${row}(, ${row}){19}\\}$`));
  // Row 1 is also the stylesheet's default.
  const defaults = await page.evaluate(() => {
    document.documentElement.removeAttribute('style');
    const s = getComputedStyle(document.documentElement);
    return ['--bg', '--panel', '--txt', '--acc'].map((p) => s.getPropertyValue(p).trim());
  });
  assert.deepEqual(defaults, got.rows[0]);
});
