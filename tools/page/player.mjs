// The player in a user's hands: keys, the key list, Enter in the address field, drops of
// videos, subtitle files, folders and links, a queue of several files, portrait clips, frame
// steps, the media session and names for assistive technology. The page generator inlines this
// file after the pure ones it imports, in one function at the end of the controls script; it
// reaches the page through that script's `v`, `stage` and `$`. Every action goes through the
// control it stands for where one exists: a click on its button, or a new value on its slider
// or chooser announced by the event that control fires.
import { KEYS, key_name, key_rows } from './keys.mjs';
import { natural_compare, file_kind, pair_subtitles } from './order.mjs';
import { decode_subtitles, parse_subtitles } from './subtitles.mjs';

const press = (id) => $(id).click();
const fire = (el, type) => el.dispatchEvent(new Event(type, { bubbles: true }));
const vol = $('vol'), speed = $('speed'), file = $('file'), url = $('url');
const demo = v.getAttribute('src');

// The volume slider moves to the video's own volume and a step, clamped to 0..1, and the video
// follows as on the slider's input: the slider's start value is not the video's.
const nudge = (d) => {
  vol.value = Math.min(1, Math.max(0, Math.round((v.volume + d) * 20) / 20));
  fire(vol, 'input');
};

// The speed chooser steps to its previous or next option, applied as its change is.
const step_speed = (d) => {
  const i = speed.selectedIndex + d;
  if (i >= 0 && i < speed.options.length) {
    speed.selectedIndex = i;
    fire(speed, 'change');
  }
};

// A position as a fraction of the duration, once the duration is known.
const at = (f) => {
  if (v.duration > 0 && isFinite(v.duration)) v.currentTime = f * v.duration;
};

// The length of one frame of the clip playing, measured from the frames the engine presents
// (the shortest of the first FRAME_GAPS gaps between two that follow each other); 0 until
// measured, then 1/25 s stands. The callback stops once measured: a page script's callback on
// every frame can cost another script's callback its turn in Firefox.
const FRAME_GAPS = 8;
let frame = 0, last_frame = null, gaps = 0, measuring = false;
if (v.requestVideoFrameCallback) {
  const tick = (now, m) => {
    measuring = false;
    if (last_frame && m.presentedFrames === last_frame.presentedFrames + 1) {
      const d = m.mediaTime - last_frame.mediaTime;
      if (d > 0.001 && d < 0.5) {
        gaps += 1;
        if (!frame || d < frame) frame = d;
      }
    }
    last_frame = m;
    if (gaps < FRAME_GAPS) measure();
  };
  const measure = () => {
    if (measuring) return;
    measuring = true;
    v.requestVideoFrameCallback(tick);
  };
  measure();
  v.addEventListener('seeking', () => { last_frame = null; });
  v.addEventListener('loadstart', () => { last_frame = null; frame = 0; gaps = 0; measure(); });
}

// Pauses and moves n frames from the frame shown, on the clip's grid of frames.
const frame_step = (n) => {
  if (!(v.duration > 0)) return;
  v.pause();
  const f = frame || 1 / 25;
  v.currentTime = Math.min(v.duration, Math.max(0, (Math.round(v.currentTime / f) + n) * f));
};

// The chosen and dropped files' names by their object URLs, for the media session's title
// and for pairing a subtitle file with the video.
const names = new Map();
file.addEventListener('change', () => { if (file.files[0]) names.set(v.src, file.files[0].name); });

// The video's name: the chosen file's name, the last path segment of an address, or the demo
// clip's name.
const title = () => {
  const s = v.src;
  if (names.has(s)) return names.get(s);
  if (s.split('#')[0] === demo) return 'Big Buck Bunny';
  try {
    const u = new URL(s);
    return decodeURIComponent(u.pathname.split('/').filter(Boolean).pop() || u.host);
  } catch {
    return s;
  }
};

// Subtitles: one track of the page's own at a time, for the video it was given to. Tracks
// cannot be removed from a video, so an old one is disabled and emptied. `cues` holds each cue
// with its times in the file, which the offset moves.
let track = null, track_for = '', cues = [], offset = 0;
const drop_track = () => {
  if (!track) return;
  track.mode = 'disabled';
  for (const [cue] of cues) track.removeCue(cue);
  track = null;
  cues = [];
};

// Reads a subtitle file onto the video playing; a file that cannot be read, or holds no cue,
// leaves the video as it was.
const show_subtitles = async (f) => {
  let list;
  try {
    list = parse_subtitles(decode_subtitles(new Uint8Array(await f.arrayBuffer())));
  } catch {
    return;
  }
  if (!list.length) return;
  drop_track();
  track = v.addTextTrack('subtitles', f.name);
  track_for = v.src;
  offset = 0;
  for (const c of list) {
    const cue = new VTTCue(c.start, c.end, c.text);
    for (const [k, x] of Object.entries(c.settings)) {
      try {
        cue[k] = x;
      } catch {
        // A setting this engine does not take; the cue shows without it.
      }
    }
    track.addCue(cue);
    cues.push([cue, c.start, c.end]);
  }
  track.mode = 'showing';
};

// Moves the subtitles d seconds later (earlier when negative), in steps kept to 100 ms.
const shift_subtitles = (d) => {
  if (!track) return;
  offset = Math.round((offset + d) * 10) / 10;
  for (const [cue, start, end] of cues) {
    cue.startTime = Math.max(0, start + offset);
    cue.endTime = Math.max(0, end + offset);
  }
};

// The queue: the videos of one drop in name order, each with its subtitle file or null. While
// it holds two or more, a clip that ends goes on to the next and the video does not loop.
let queue = [], queue_at = 0, queue_src = '', queueing = false, session_tracks = () => {};
const play_entry = () => {
  const entry = queue[queue_at];
  const files = new DataTransfer();
  files.items.add(entry.video);
  drop_track();
  queueing = true;
  file.files = files.files;
  fire(file, 'change');
  queueing = false;
  queue_src = v.src;
  v.loop = queue.length < 2;
  if (entry.subs) show_subtitles(entry.subs);
};
const go = (d) => {
  if (queue.length < 2) return;
  queue_at = (queue_at + d + queue.length) % queue.length;
  play_entry();
};
const end_queue = () => {
  queue = [];
  v.loop = true;
  session_tracks();
};
file.addEventListener('change', () => { if (!queueing) end_queue(); });
v.addEventListener('loadstart', () => {
  if (queue.length && v.src !== queue_src) end_queue();
  if (track && v.src !== track_for) drop_track();
});
v.addEventListener('ended', () => { if (queue.length > 1) go(1); });

// The files of one drop: its videos become the queue, each paired by name with a subtitle file
// of the drop; subtitle files alone go onto the video playing, the one named as it when several
// come, else the first by name. Other files are left alone.
const take_files = (files) => {
  const videos = files.filter((f) => file_kind(f.name, f.type) === 'video').sort((a, b) => natural_compare(a.name, b.name));
  const subs = files.filter((f) => file_kind(f.name, f.type) === 'subtitles').sort((a, b) => natural_compare(a.name, b.name));
  const sub_names = subs.map((s) => s.name);
  const sub_for = (name, n) => subs[sub_names.indexOf(pair_subtitles(name, sub_names, n))] ?? null;
  if (videos.length) {
    queue = videos.map((f) => ({ video: f, subs: sub_for(f.name, videos.length) }));
    queue_at = 0;
    session_tracks();
    play_entry();
  } else if (subs.length) {
    show_subtitles(sub_for(title(), 2) ?? subs[0]);
  }
};

// Every file under a dropped entry, a folder's entries read until the reader gives no more.
const read_entry = (entry) => new Promise((done) => {
  if (entry.isFile) {
    entry.file((f) => done([f]), () => done([]));
  } else if (entry.isDirectory) {
    const reader = entry.createReader(), found = [];
    const more = () => reader.readEntries((list) => {
      if (list.length) {
        found.push(...list);
        more();
      } else {
        Promise.all(found.map(read_entry)).then((all) => done(all.flat()));
      }
    }, () => done([]));
    more();
  } else {
    done([]);
  }
});

// A dropped link: the first address of a URI list, else a plain text that is exactly one
// address; only a web, file or object address counts, so that a dropped text or script
// address leaves the video as it was.
const dropped_link = (list, plain) => {
  const text = (list.split(/\r?\n/).find((l) => l.trim() && l[0] !== '#') || plain).trim();
  if (!text || /\s/.test(text)) return '';
  try {
    return /^(https?|file|blob):$/.test(new URL(text).protocol) ? text : '';
  } catch {
    return '';
  }
};

// A drop never lets the browser leave the page. A drag that started inside the page (selected
// text, a link, a picture) is never a drop: it only moved something of the page's own.
let inner_drag = false;
document.addEventListener('dragstart', () => { inner_drag = true; }, true);
document.addEventListener('dragend', () => { inner_drag = false; }, true);
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  const d = e.dataTransfer;
  if (inner_drag || !d) {
    inner_drag = false;
    return;
  }
  // The entries are taken now: the drop's data is gone once the handler returns.
  const items = [...d.items].filter((i) => i.kind === 'file');
  const entries = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  const files = [...d.files];
  if (items.length || files.length) {
    if (entries.length && entries.every(Boolean)) Promise.all(entries.map(read_entry)).then((all) => take_files(all.flat()));
    else take_files(files);
    return;
  }
  const link = dropped_link(d.getData('text/uri-list'), d.getData('text/plain'));
  if (link) {
    url.value = link;
    press('load');
  }
});

// Portrait clips: taller than wide, the video is held to what the window leaves beside the
// header and the bar, and shown whole, in full screen too. Other clips keep the page's own look.
const fit = () => {
  if (!(v.videoHeight > v.videoWidth)) {
    if (v.style.objectFit) {
      v.style.objectFit = '';
      v.style.maxHeight = '';
    }
    return;
  }
  v.style.objectFit = 'contain';
  v.style.maxHeight = '';
  if (document.fullscreenElement) return;
  const box = stage.getBoundingClientRect(), bar = document.querySelector('.bar').getBoundingClientRect();
  const room = innerHeight - (box.top + scrollY) - (bar.bottom - box.bottom) - 22;
  v.style.maxHeight = `${Math.max(480, Math.floor(room))}px`;
};
for (const t of ['loadedmetadata', 'resize', 'emptied']) v.addEventListener(t, fit);
addEventListener('resize', fit);
document.addEventListener('fullscreenchange', fit);

// The key list: made when opened from the key table and removed when closed; a modal dialog,
// so that the focus stays inside while it is open, and goes back where it was after.
let listing = null;
const list_keys = () => {
  if (listing) {
    listing.close();
    return;
  }
  const back_to = document.activeElement;
  const d = document.createElement('dialog'), h = document.createElement('h2'), table = document.createElement('table'), close = document.createElement('button');
  h.id = 'keylist-title';
  h.textContent = 'Keys';
  d.setAttribute('aria-labelledby', h.id);
  d.style.cssText = 'background:var(--panel);color:var(--txt);border:2px solid var(--acc);border-radius:12px;padding:14px 20px';
  for (const row of KEYS) {
    const tr = table.insertRow(), th = document.createElement('th'), k = document.createElement('kbd');
    k.textContent = row.shown;
    th.append(k);
    th.style.cssText = 'text-align:left;padding:2px 16px 2px 0';
    tr.append(th);
    tr.insertCell().textContent = row.does;
  }
  close.textContent = 'Close';
  close.addEventListener('click', () => d.close());
  // Its one control keeps the focus: Tab does not leave for the browser's own controls.
  d.addEventListener('keydown', (e) => {
    if (e.key === 'Tab') {
      e.preventDefault();
      close.focus();
    }
  });
  d.append(h, table, close);
  d.addEventListener('close', () => {
    d.remove();
    listing = null;
    if (back_to && back_to.focus) back_to.focus({ preventScroll: true });
  });
  d.addEventListener('click', (e) => {
    const r = d.getBoundingClientRect();
    if (e.target === d && (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom)) d.close();
  });
  document.body.append(d);
  listing = d;
  d.showModal();
};

// The actions of the key table by name; `jump` takes its digit.
const acts = {
  play: () => press('play'), back: () => press('back'), fwd: () => press('fwd'),
  louder: () => nudge(0.05), quieter: () => nudge(-0.05),
  mute: () => { v.muted = !v.muted; },
  full: () => (document.fullscreenElement ? document.exitFullscreen().catch(() => {}) : press('fs')),
  jump: (k) => at(k / 10), start: () => at(0), end: () => at(1),
  slower: () => step_speed(-1), faster: () => step_speed(1),
  frame_back: () => frame_step(-1), frame_fwd: () => frame_step(1),
  subtitles: () => { if (track) track.mode = track.mode === 'showing' ? 'hidden' : 'showing'; },
  earlier: () => shift_subtitles(-0.1), later: () => shift_subtitles(0.1),
  next: () => go(1), previous: () => go(-1),
  list: list_keys,
};
const rows = key_rows(KEYS);

// Whether the focus came by a pointer: a control so focused hands the page's keys back, since
// its user clicked it and did not ask it for keys; a control reached by keys keeps its own.
let by_pointer = false, pointed = null;
document.addEventListener('pointerdown', () => { by_pointer = true; }, true);
document.addEventListener('focusin', (e) => { pointed = by_pointer ? e.target : null; }, true);

// Text fields always keep their keys; other form controls, and a button its Space, keep theirs
// when reached by keys. Ctrl, Alt or Meta leave the key to the browser. A key acted on does
// nothing else: Space does not scroll. A held key repeats a seek or a volume step, never a
// toggle. While the key list is open, only "?" acts (Esc is the dialog's own).
document.addEventListener('keydown', (e) => {
  by_pointer = false;
  const name = key_name(e.key, e.code, e.shiftKey, rows), row = rows.get(name), t = e.target;
  if (!row || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented || e.isComposing) return;
  if (listing && row.act !== 'list') return;
  if (t.closest && t.closest('textarea,[contenteditable=""],[contenteditable=true]')) return;
  if (t.matches && t.matches('input') && !/^(range|file|checkbox|radio|button|submit|reset|color|image)$/.test(t.type)) return;
  if (t !== pointed && t.closest && (t.closest('input,select') || (name === 'Space' && t.closest('button')))) return;
  e.preventDefault();
  if (!(e.repeat && row.toggle)) acts[row.act](name);
}, true);

// The video's own controls are one stop on the way of Tab, and the focus stays on the video
// itself, where the page gets its keys: Chromium gives the page no key while one of the
// controls past the first has the focus. Tab and Shift+Tab go on to the page's neighbours.
const tab_stops = () => [...document.querySelectorAll('a[href],button,input,select,textarea,video[controls],iframe,[tabindex]')]
  .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length);
v.addEventListener('focusin', () => v.focus({ preventScroll: true }));
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey || document.activeElement !== v) return;
  const stops = tab_stops(), next = stops[stops.indexOf(v) + (e.shiftKey ? -1 : 1)];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}, true);

// Enter in the address field loads it as Load does.
url.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) press('load'); });

// The media session, where the browser has one: a title for the source, the actions through
// the buttons and keys, the position kept up to date. An action the browser does not know
// throws; the others still get their handlers.
const ms = navigator.mediaSession;
if (ms) {
  const meta = () => { ms.metadata = new MediaMetadata({ title: title() }); };
  meta();
  v.addEventListener('loadstart', meta);
  const on = (a, f) => {
    try {
      ms.setActionHandler(a, f);
    } catch {
      // Not an action of this browser.
    }
  };
  on('play', () => { if (v.paused) press('play'); });
  on('pause', () => { if (!v.paused) press('play'); });
  on('stop', () => { v.pause(); v.currentTime = 0; });
  on('seekbackward', (d) => { if (d && d.seekOffset > 0) v.currentTime -= d.seekOffset; else press('back'); });
  on('seekforward', (d) => { if (d && d.seekOffset > 0) v.currentTime += d.seekOffset; else press('fwd'); });
  on('seekto', (d) => { v.currentTime = d.seekTime; });
  // The next and previous file only while a queue of two or more plays.
  session_tracks = () => {
    const more = queue.length > 1;
    on('nexttrack', more ? () => go(1) : null);
    on('previoustrack', more ? () => go(-1) : null);
  };
  // Position and state after every jump, change of rate or of duration; an unknown duration
  // clears the position.
  const pos = () => {
    ms.playbackState = v.paused ? 'paused' : 'playing';
    try {
      if (v.duration >= 0) ms.setPositionState({ duration: v.duration, playbackRate: v.playbackRate, position: Math.min(v.currentTime, v.duration) });
      else ms.setPositionState();
    } catch {
      // A duration the session does not take (infinite: a live source).
    }
  };
  for (const t of ['durationchange', 'ratechange', 'seeked', 'play', 'pause', 'emptied']) v.addEventListener(t, pos);
}

// The label lets clicks through to the video controls under it.
const label = stage.querySelector('.playing');
if (label) label.style.pointerEvents = 'none';

// Names: the video, the file chooser, the volume as a percentage; the note is read out when it
// changes. The controls that have keys name them in their title and aria-keyshortcuts.
v.setAttribute('aria-label', 'Video');
file.setAttribute('aria-label', 'Open a local video file');
$('note').setAttribute('aria-live', 'polite');
const said = () => vol.setAttribute('aria-valuetext', `${Math.round(vol.value * 100)}%`);
said();
vol.addEventListener('input', said);
for (const row of KEYS) {
  if (!row.on) continue;
  const el = $(row.on), had = el.getAttribute('aria-keyshortcuts');
  el.setAttribute('aria-keyshortcuts', had ? `${had} ${row.keys.join(' ')}` : row.keys.join(' '));
  el.title = (el.title ? el.title + '; ' : '') + row.does[0].toUpperCase() + row.does.slice(1) + ' (' + row.shown + ')';
}
