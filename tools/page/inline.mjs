// The page's script sources as one line of the page: imports and `export` dropped, comments
// and the blanks that nothing needs removed. It knows the source forms this folder uses:
// strings, template literals without nested ones, regular expression literals after an
// operator, a bracket or a keyword, and line and block comments.
import { readFileSync } from 'node:fs';
import { Script } from 'node:vm';

const WORD = /[\w$\\]/;
const REGEX_AFTER = /(^|[(,=:[!&|?{};+\-*%<>~^]|\b(return|typeof|case|do|else|in|of|void|delete))$/;

/// One source's text, minified: throws where the result would not stand in a page's script.
export function minify(src) {
  let out = '';
  let blank = false;
  const put = (s) => {
    const a = out.slice(-1), b = s[0];
    if (blank && a && ((WORD.test(a) && WORD.test(b)) || (a === b && /[+\-/]/.test(a)))) out += ' ';
    out += s;
    blank = false;
  };
  for (let i = 0; i < src.length;) {
    const c = src[i], n = src[i + 1];
    if (/\s/.test(c)) { blank = true; i++; continue; }
    if (c === '/' && n === '/') { while (i < src.length && src[i] !== '\n') i++; blank = true; continue; }
    if (c === '/' && n === '*') { const end = src.indexOf('*/', i + 2); if (end < 0) throw new Error('unterminated comment'); i = end + 2; blank = true; continue; }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < src.length && src[j] !== c) { if (src[j] === '\\') j++; if (c !== '`' && src[j] === '\n') throw new Error('line end in a string'); j++; }
      const lit = src.slice(i, j + 1);
      if (c === '`' && lit.includes('\n')) throw new Error(`line end in a template literal: ${lit.slice(0, 40)}`);
      put(lit); i = j + 1; continue;
    }
    if (c === '/' && REGEX_AFTER.test(out.trimEnd())) {
      let j = i + 1, cls = false;
      while (j < src.length && (cls || src[j] !== '/')) { if (src[j] === '\\') j++; else if (src[j] === '[') cls = true; else if (src[j] === ']') cls = false; if (src[j] === '\n') throw new Error('line end in a regular expression'); j++; }
      j++;
      while (/[a-z]/.test(src[j] || '')) j++;
      put(src.slice(i, j)); i = j; continue;
    }
    let j = i + 1;
    if (WORD.test(c)) while (j < src.length && WORD.test(src[j])) j++;
    put(src.slice(i, j)); i = j;
  }
  return out;
}

/// The sources' files as one block for the page: each file without its imports and `export`
/// keywords, in the order given, inside one function so that their names stay inside it.
export function inline_sources(paths) {
  const body = paths.map((p) => minify(readFileSync(p, 'utf8')
    .replace(/^import [^;]*;$/gm, '')
    .replace(/^export (?=(const|let|function|async function) )/gm, ''))).join('');
  const block = `(()=>{${body}})();`;
  new Script(block);
  for (const bad of ['</script', '<!--', '-->']) if (block.toLowerCase().includes(bad)) throw new Error(`the block holds ${bad}`);
  return block;
}
