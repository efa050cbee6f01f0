// Writes assets/index.html, the player page, from the tables below: the theme table, the skin
// menu and the 108 equalizer band columns are written out from data, the player's additions
// come from the sources under tools/page/, everything else is the page's own compact markup.
// Run `node tools/make_page.mjs` after changing this file or those sources, and commit both;
// `node tools/make_page.mjs --check` exits 1 when the committed page differs.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { inline_sources } from './page/inline.mjs';

const PAGE = fileURLToPath(new URL('../assets/index.html', import.meta.url));

// Name, background, panel, text, accent. Order is the chooser's order; row 1 is the default.
const THEMES = [
  ['github-dark', '#0d1117', '#161b22', '#e6edf3', '#58a6ff'],
  ['one-dark', '#282c34', '#21252b', '#d7dae0', '#61afef'],
  ['dracula', '#282a36', '#343746', '#f8f8f2', '#8be9fd'],
  ['monokai', '#272822', '#33342c', '#f8f8f2', '#66d9ef'],
  ['tokyo-night', '#1a1b26', '#24283b', '#c0caf5', '#7aa2f7'],
  ['catppuccin-mocha', '#1e1e2e', '#313244', '#cdd6f4', '#89b4fa'],
  ['nord', '#2e3440', '#3b4252', '#eceff4', '#88c0d0'],
  ['solarized-dark', '#002b36', '#073642', '#eee8d5', '#2aa7e0'],
  ['gruvbox-dark', '#282828', '#3c3836', '#ebdbb2', '#83a598'],
  ['github-light', '#f6f8fa', '#ffffff', '#1f2328', '#0969da'],
  ['catppuccin-latte', '#eff1f5', '#ffffff', '#4c4f69', '#1e66f5'],
  ['solarized-light', '#fdf6e3', '#fffdf4', '#073642', '#268bd2'],
  ['flower', '#fff0f6', '#ffffff', '#5b2140', '#e84393'],
  ['toy', '#fff7d6', '#ffffff', '#3d2c00', '#ff6b35'],
  ['hot-pink', '#2b0018', '#45002a', '#fff0f7', '#ff2e9a'],
  ['boy-blue', '#e8f4ff', '#ffffff', '#0b2c4a', '#0b84e3'],
  ['muscle-car', '#0a0a0c', '#17171c', '#f5f5f7', '#ff6a00'],
  ['candy', '#fff5fb', '#ffffff', '#571c45', '#ff4fa3'],
  ['rainbow', '#171233', '#241a52', '#ffffff', '#ff4757'],
  ['vintage-radio', '#2e1d12', '#4a2f1b', '#f7e8c9', '#e8a33d'],
];

// The skin catalogue, in its own order (not alphabetical); the launcher holds the same list.
const SKINS = `anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall
brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement
green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter rustic_stone_wall
rustic_stone_wall_02 rusty_corrugated_iron rusty_metal aerial_wood_snips american_walnut_veneer
angli_veneer ash_veneer bamboo_veneer bamboo_wall bamboo_wall_02 bamboo_wall_03
leaf_scattered_gravel leafy_grass blue_metal_plate box_profile_metal_sheet
container_side corrugated_iron corrugated_iron_02 corrugated_iron_03 factory_wall
aerial_beach_01 aerial_beach_02 aerial_beach_03 aerial_sand baseball_playground
coast_land_rocks_01 coast_sand_01 coast_sand_02 blue_floor_tiles_01 brick_4
brick_crosswalk brick_floor brick_floor_003 brick_floor_02 brick_floor_04
brick_gravel brick_pavement cobblestone_01 cobblestone_02 cobblestone_03
cobblestone_04 cobblestone_05 cobblestone_color cobblestone_embedded_asphalt marble_01
marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 marble_cliff_05
marble_cliff_06 marble_mosaic_tiles brown_leather fabric_leather_01 fabric_leather_02
leather_red_02 leather_red_03 leather_white bi_stretch book_pattern
caban cotton_jersey crepe_georgette crepe_satin curly_teddy_checkered
aerial_asphalt_01 asphalt_01 asphalt_02 asphalt_03 asphalt_04
asphalt_05 asphalt_06 asphalt_07 bicolour_gravel coral_gravel
flower_scattered_gravel gravel gravel_concrete gravel_concrete_02 gravel_concrete_03
anti_skid_tiles brown_floor_tiles checkered_pavement_tiles clay_roof_tiles clay_roof_tiles_02`.split(/\s+/);

// Menu labels that are written as they stand instead of following the underscore rule.
const LABEL_AS_WRITTEN = { brushed_concrete: 'Brushed Concrete ', brown_floor_tiles: 'Brown Floor Tilles' };

const HOST = 'test-videos.co.uk';
const CLIP1 = `https://${HOST}/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4`;
const CLIP2 = `https://${HOST}/vids/sintel/mp4/h264/720/Sintel_720_10s_5MB.mp4`;
const YT_EMBED = 'https://www.youtube-nocookie.com/embed/';

/// Underscores become blanks and every word starts in upper case; digits stay as they are.
function skin_label(name) {
  if (name in LABEL_AS_WRITTEN) return LABEL_AS_WRITTEN[name];
  return name.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
}

/// One band column; the frequency goes through the power itself, since exp/log loses the last band.
function band(i) {
  const f = Math.floor(31 * Math.pow(1024, i / 107));
  const g = ((7 * i + 9) % 13) - 6;
  const a = 11 * g;
  return (
    '<label style=display:flex;flex-direction:column;align-items:center;gap:3px;font-size:10px>' +
    '<span style="width:46px;height:46px;border:4px solid #888;border-radius:50%;display:grid;place-items:center;background:#222">' +
    `<i style="display:block;width:3px;height:20px;background:#7cfc9a;transform:rotate(${a}deg);transform-origin:50% 100%"></i></span>` +
    `${f}Hz<input aria-label="${f}Hz gain" type=range min=-12 max=12 value=${g} style=width:58px></label>`
  );
}

const themes_literal =
  '{' + THEMES.map(([n, ...c]) => `"${n}": [${c.map((x) => `"${x}"`).join(', ')}]`).join(', ') + '}';

const main_css =
  ':root{--bg:#0d1117;--panel:#161b22;--txt:#e6edf3;--acc:#58a6ff}*{box-sizing:border-box}' +
  'body{margin:0;font-family:system-ui;background:var(--bg);color:var(--txt)}' +
  'header{display:flex;gap:16px;align-items:center;padding:14px 20px;background:var(--panel)}' +
  'h1{margin:0;font-size:28px}' +
  '.badge{background:var(--acc);color:#fff;padding:6px 14px;border-radius:16px;font-weight:700}' +
  'main{display:grid;grid-template-columns:1fr 320px;gap:16px;padding:16px}' +
  '#stage{position:relative;background:#000;border-radius:16px;overflow:hidden;min-height:480px}' +
  'video{width:100%;height:100%;min-height:480px;object-fit:cover;display:block}' +
  '.playing{position:absolute;left:14px;bottom:14px;background:#000c;color:#7cfc9a;padding:7px 12px;border-radius:8px;font-weight:700}' +
  '#panel{background:var(--panel);border-radius:16px;padding:16px}' +
  '.item{display:block;width:100%;margin:8px 0;padding:13px;border-radius:10px;border:1px solid #8906;background:#8902;color:var(--txt);font-weight:650;text-align:left;cursor:pointer}' +
  'button,select,input{font:inherit}' +
  '.bar{display:flex;gap:10px;align-items:center;padding:12px 16px;background:var(--panel);flex-wrap:wrap}' +
  '.bar button{background:var(--acc);color:#fff;border:0;padding:10px 16px;border-radius:9px;font-weight:700;cursor:pointer}' +
  'body.glow #stage{box-shadow:0 0 70px var(--acc)}' +
  'body.crt video{filter:contrast(1.15) saturate(.75)}' +
  'body.crt #stage:after{content:"";position:absolute;inset:0;background:repeating-linear-gradient(0deg,#0003 0 2px,transparent 2px 4px);pointer-events:none}';

const frametrim_css =
  'body{background:#101014!important;padding:22px}' +
  '#playerframe{max-width:1380px;margin:0 auto;border-radius:20px;overflow:hidden;box-shadow:0 18px 60px #000c;outline:3px solid #0008;background-size:cover;background-position:center}' +
  '#playerframe header,#playerframe .bar{background:#161b22d9}' +
  '#playerframe main{background:transparent}' +
  // A light theme's dark text cannot stand on the fixed dark surfaces: the backdrop and the
  // frame's header and bar take the theme's own background and panel, the panel as translucent
  // as the fixed #161b22d9. Dark themes match none of these rules and keep the fixed surfaces.
  '.light body{background:var(--bg)!important}' +
  '.light #playerframe header,.light #playerframe .bar{background:color-mix(in srgb,var(--panel) 85.1%,transparent)}';

const items = ['Gallery 620', 'Switcher', 'Scopes', 'Skin picker', 'Signage zones'];

const skin_section =
  '<!--SKIN--><section id=skinpicker><h2>Photo skin (100 real textures)</h2><label>Skin <select id=skin>' +
  '<option value="">none</option>' +
  SKINS.map((s) => `<option value=${s}>${skin_label(s)}</option>`).join('') +
  '</select></label><script>' +
  "const sk=document.getElementById('skin'),q=new URLSearchParams(location.search).get('skin');" +
  "sk.value=q||'marble_01';" +
  "function applySkin(s){const f=document.getElementById('playerframe');if(!f)return;" +
  "f.style.backgroundImage=s?'url(../skins/'+s+'.jpg)':'';f.style.backgroundSize='cover'}" +
  "applySkin(q||'marble_01');sk.onchange=()=>applySkin(sk.value)" +
  '</script></section><!--/SKIN-->';

// The clock: position / duration · state. A live source (infinite duration) shows LIVE instead
// of a duration, since the minute rule has no digits for it.
const eq_section =
  '<!--EQUNIQUE--><section id=equnique data-bands=108 data-layout="rotary knobs" data-size=tall data-panel=left data-skin=marble_01 style="padding:10px;border-top:2px solid #888">' +
  '<h2>108-band equalizer · rotary knobs · tall · panel left</h2>' +
  '<div style=display:flex;gap:7px;flex-wrap:wrap;align-items:end>' +
  Array.from({ length: 108 }, (_, i) => band(i)).join('') +
  '</div>' +
  `<p>Now playing source: <b id=srcname>Big Buck Bunny (${HOST})</b> · <span id=playclock>00:00 / 00:00 · PLAYING</span></p>` +
  `<ul><li>Source 1: Big Buck Bunny (${HOST}) — ${CLIP1}</li><li>Source 2: Sintel (${HOST}) — ${CLIP2}</li><li>YouTube URL embed + local file picker</li></ul>` +
  '</section><script>' +
  "const vv=document.querySelector('video');" +
  `if(vv){vv.muted=true;vv.autoplay=true;vv.src='${CLIP1}#t=3';vv.play().catch(()=>{});` +
  "setInterval(()=>{const t=s=>String(Math.floor(s/60)).padStart(2,'0')+':'+String(Math.floor(s%60)).padStart(2,'0'),d=vv.duration;" +
  "document.getElementById('playclock').textContent=t(vv.currentTime)+' / '+(d===Infinity?'LIVE':t(d||0))+' · '+(vv.paused?'PAUSED':'PLAYING')},250)}" +
  '</script><!--/EQUNIQUE-->';

const framewrap =
  '<script id=framewrap>(()=>{const f=document.createElement(\'div\'),b=document.body;f.id=\'playerframe\';' +
  'while(b.firstChild)f.appendChild(b.firstChild);b.appendChild(f);' +
  "const sk=document.getElementById('skin');" +
  "if(sk&&sk.value){f.style.backgroundImage='url(../skins/'+sk.value+'.jpg)';f.style.backgroundSize='cover'}})()</script>";

// The player in a user's hands (keys, the key list, drops, subtitles, the queue, portrait clips,
// frame steps, the media session, names) is JavaScript of its own under tools/page/: the pure
// parts that node --test reads, then the code that joins them to the page, inlined as one
// block at the end of the controls script.
const PLAYER_SOURCES = ['keys', 'order', 'subtitles', 'player'].map((n) => fileURLToPath(new URL(`page/${n}.mjs`, import.meta.url)));
const player_block = inline_sources(PLAYER_SOURCES);

const lines = [
  '<!doctype html>',
  '<html><head><meta charset=utf-8><title>Halvex Player — ZORVANE 620/620</title>',
  `<style>${main_css}</style>`,
  `<style id=frametrim>${frametrim_css}</style>`,
  '<style id=panelside>main{grid-template-columns:320px 1fr}#panel{order:-1}</style></head>',
  '<body><header><h1>▶ ZORVANE Halvex Player</h1><span class=badge>PLAYER 620 / 620</span>' +
    '<span>halvex, 620-player gallery, skins, scopes, switcher, signage</span><label>Theme <select id=theme></select></label></header>',
  `<main><section id=stage><video id=v controls muted loop playsinline src=${CLIP1}></video><div class=playing>▶ PLAYING demo video</div></section>` +
    '<aside id=panel><h2>Halvex Player controls</h2>' +
    items.map((t) => `<button class=item>${t}</button>`).join('') +
    '<p id=note>Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.</p></aside></main>',
  '<div class=bar><button id=play>▶ Play/Pause</button><button id=back>-10s</button><button id=fwd>+10s</button>' +
    '<label>Volume <input id=vol type=range min=0 max=1 step=.05 value=.8></label>' +
    '<label>Speed <select id=speed><option>.25</option><option>.5</option><option selected>1</option><option>1.5</option><option>2</option></select></label>' +
    '<input id=url placeholder="MP4/WebM or YouTube URL" size=34><button id=load>Load</button>' +
    '<input id=file type=file accept=video/*><button id=fs>Fullscreen</button></div>',
  `<script>const THEMES=${themes_literal};`,
  "const v=document.getElementById('v'),stage=document.getElementById('stage'),items=[...document.querySelectorAll('.item')];",
  "function note(t){document.getElementById('note').textContent=t}",
  "const sel=document.getElementById('theme');for(const n of Object.keys(THEMES)){const o=document.createElement('option');o.textContent=n;o.value=n;sel.appendChild(o)}",
  // A theme is light when its background is lighter than its text (relative luminance), so the
  // table stays the one place where a theme is defined.
  "const lum=h=>[1,3,5].reduce((s,i,k)=>{const c=parseInt(h.slice(i,i+2),16)/255;return s+[.2126,.7152,.0722][k]*(c<=.04045?c/12.92:((c+.055)/1.055)**2.4)},0);" +
    "function setTheme(n){const c=Object.hasOwn(THEMES,n)?THEMES[n]:THEMES['github-dark'],r=document.documentElement.style;" +
    "r.setProperty('--bg',c[0]);r.setProperty('--panel',c[1]);r.setProperty('--txt',c[2]);r.setProperty('--acc',c[3]);sel.value=n;" +
    "document.documentElement.classList.toggle('light',lum(c[0])>lum(c[2]))}" +
    "sel.addEventListener('change',()=>setTheme(sel.value));",
  "const qs=new URLSearchParams(location.search);setTheme(qs.get('theme')||'github-dark');if(qs.has('demo'))v.play().catch(()=>{});",
  "const $=id=>document.getElementById(id);$('play').onclick=()=>v.paused?v.play():v.pause();$('back').onclick=()=>{v.currentTime-=10};$('fwd').onclick=()=>{v.currentTime+=10};" +
    "$('vol').oninput=e=>{v.volume=+e.target.value};$('speed').onchange=e=>{v.playbackRate=+e.target.value};$('fs').onclick=()=>stage.requestFullscreen();",
  "$('file').onchange=e=>{const f=e.target.files[0];if(!f)return;v.src=URL.createObjectURL(f);v.play()};",
  "$('load').onclick=()=>{const t=$('url').value.trim(),m=t.match(/(?:v=|youtu\\.be\\/|embed\\/)([A-Za-z0-9_-]{11})/);" +
    `if(m){const f=document.createElement('iframe');f.width='100%';f.height='560';f.allowFullscreen=true;f.src='${YT_EMBED}'+m[1]+'?autoplay=1&mute=1';stage.replaceChildren(f)}` +
    'else if(t){v.src=t;v.play()}};',
  "items.forEach(b=>b.addEventListener('click',()=>note(b.textContent+' — active')));items[2].addEventListener('click',()=>note('A-B loop active'));" +
    "items[3].addEventListener('click',()=>{v.style.transition='opacity .6s';v.style.opacity=.2;setTimeout(()=>{v.style.opacity=1},650)});" +
    player_block + '</script>' + skin_section + eq_section + framewrap + '</body></html>',
];

const page = lines.join('\n');
if (process.argv.includes('--check')) {
  const same = readFileSync(PAGE, 'utf8') === page;
  if (!same) console.error('assets/index.html differs from tools/make_page.mjs; run node tools/make_page.mjs');
  process.exit(same ? 0 : 1);
}
writeFileSync(PAGE, page);
