// The PNG side of the capture: reads the browser's capture into plain RGB rows and writes the
// embedded picture with nothing in it but IHDR, IDAT and IEND. Only 8-bit, non-interlaced
// truecolour (with or without alpha) is read, which is what Chromium writes.
import { deflateSync, inflateSync } from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const IDAT_SIZE = 1 << 16;

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/// Returns the chunks of `png` as [{type, data}], checking the signature and every CRC.
export function chunks(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG: bad signature');
  const out = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (at + 12 + len > png.length) throw new Error(`chunk ${type} runs past the end`);
    if (crc32(png.subarray(at + 4, at + 8 + len)) !== png.readUInt32BE(at + 8 + len)) throw new Error(`bad CRC in ${type}`);
    out.push({ type, data: png.subarray(at + 8, at + 8 + len) });
    at += 12 + len;
  }
  return out;
}

function paeth(a, b, c) {
  const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/// Decodes an 8-bit RGB or RGBA PNG into {width, height, rgb}, with rgb holding 3 bytes a pixel.
/// Alpha, if any, is dropped: a page capture is opaque.
export function decode_rgb(png) {
  const list = chunks(png);
  const ihdr = list[0]?.type === 'IHDR' ? list[0].data : null;
  if (!ihdr) throw new Error('IHDR is not the first chunk');
  const width = ihdr.readUInt32BE(0), height = ihdr.readUInt32BE(4);
  const depth = ihdr[8], kind = ihdr[9], interlace = ihdr[12];
  if (depth !== 8 || (kind !== 2 && kind !== 6) || interlace !== 0) {
    throw new Error(`unsupported PNG: depth ${depth}, colour type ${kind}, interlace ${interlace}`);
  }
  const bpp = kind === 6 ? 4 : 3;
  const stride = width * bpp;
  const raw = inflateSync(Buffer.concat(list.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  if (raw.length !== height * (stride + 1)) throw new Error(`image data is ${raw.length} bytes, expected ${height * (stride + 1)}`);
  const rgb = Buffer.alloc(width * height * 3);
  let prior = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const kind_at = y * (stride + 1);
    const filter = raw[kind_at];
    const row = Buffer.from(raw.subarray(kind_at + 1, kind_at + 1 + stride));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const predicted = filter === 0 ? 0 : filter === 1 ? a : filter === 2 ? b : filter === 3 ? (a + b) >> 1
        : filter === 4 ? paeth(a, b, c) : NaN;
      if (Number.isNaN(predicted)) throw new Error(`unknown filter ${filter} on row ${y}`);
      row[i] = (row[i] + predicted) & 0xff;
    }
    for (let x = 0; x < width; x++) row.copy(rgb, (y * width + x) * 3, x * bpp, x * bpp + 3);
    prior = row;
  }
  return { width, height, rgb };
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

/// Filters one row with each of the five filters and keeps the one with the smallest sum of
/// absolute (signed) residuals, the usual heuristic for photographic and UI content alike.
function filter_row(row, prior, bpp) {
  let best = null, best_cost = Infinity;
  for (let f = 0; f < 5; f++) {
    const out = Buffer.alloc(row.length + 1);
    out[0] = f;
    let cost = 0;
    for (let i = 0; i < row.length; i++) {
      const a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const predicted = f === 0 ? 0 : f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : paeth(a, b, c);
      const v = (row[i] - predicted) & 0xff;
      out[i + 1] = v;
      cost += v < 128 ? v : 256 - v;
    }
    if (cost < best_cost) { best = out; best_cost = cost; }
  }
  return best;
}

/// Encodes `rgb` (3 bytes a pixel, rows top to bottom) as a PNG holding only IHDR, IDAT
/// chunks of at most 64 KiB, and IEND: 8-bit truecolour, no interlace.
export function encode_rgb(width, height, rgb) {
  if (rgb.length !== width * height * 3) throw new Error('pixel buffer does not match the size');
  const stride = width * 3;
  const rows = [];
  let prior = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const row = rgb.subarray(y * stride, (y + 1) * stride);
    rows.push(filter_row(row, prior, 3));
    prior = row;
  }
  const packed = deflateSync(Buffer.concat(rows), { level: 9, memLevel: 9 });
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const parts = [SIGNATURE, chunk('IHDR', ihdr)];
  for (let at = 0; at < packed.length; at += IDAT_SIZE) parts.push(chunk('IDAT', packed.subarray(at, at + IDAT_SIZE)));
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}
