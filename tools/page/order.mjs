// The order of several dropped files, and which subtitle file goes with which video.

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

/// Natural name order: the digits of a name count as a number, so that "ep2" comes before
/// "ep10"; letter case and accents do not count, and the plain order breaks ties.
export function natural_compare(a, b) {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

const VIDEO_EXT = /\.(mp4|m4v|webm|mkv|mov|ogv|ogg|avi|3gp)$/i;
const SUBTITLE_EXT = /\.(vtt|srt)$/i;

/// What a dropped file is by its type and name: 'video', 'subtitles' or null.
export function file_kind(name, type) {
  if (SUBTITLE_EXT.test(name)) return 'subtitles';
  if (/^video\//.test(type) || VIDEO_EXT.test(name)) return 'video';
  return null;
}

/// A name without its last extension.
const stem = (name) => name.replace(/\.[^.]*$/, '');

/// The subtitle name of `subs` for the video `video`: the one whose name without its extension is
/// the video's, or starts with it and a dot ("clip.en.srt" for "clip.mp4"); letter case does not
/// count. When nothing matches, the only subtitle file of a drop of one video; else null.
export function pair_subtitles(video, subs, videos_dropped = 1) {
  const v = stem(video).toLowerCase();
  const hit = subs.find((s) => stem(s).toLowerCase() === v) ?? subs.find((s) => stem(s).toLowerCase().startsWith(`${v}.`));
  if (hit) return hit;
  return subs.length === 1 && videos_dropped <= 1 ? subs[0] : null;
}
