import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addCorrection, alignmentPositions, dataCodewords, encodeData, encodeQr, formatBits, gfMul, gfPow2, maskAt, qrSvg,
  reedSolomon, versionBits,
} from '../src/qr.js';

const bin = (n, width) => n.toString(2).padStart(width, '0');

test('Reed-Solomon correction of the published 1-M example block', () => {
  const data = [32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17];
  assert.deepEqual(reedSolomon(data, 10), [196, 35, 39, 119, 235, 215, 231, 226, 93, 23]);
});

test('format bits for level M (and L) against the standard table', () => {
  const levelM = ['101010000010010', '101000100100101', '101111001111100', '101101101001011',
    '100010111111001', '100000011001110', '100111110010111', '100101010100000'];
  levelM.forEach((want, mask) => assert.equal(bin(formatBits(0, mask), 15), want, `mask ${mask}`));
  assert.equal(bin(formatBits(1, 0), 15), '111011111000100');
});

test('version bits and alignment positions against the standard tables', () => {
  assert.equal(bin(versionBits(7), 18), '000111110010010100');
  assert.equal(bin(versionBits(10), 18), '001010010011010011');
  const cases = [[1, []], [2, [6, 18]], [6, [6, 34]], [7, [6, 22, 38]], [9, [6, 26, 46]], [10, [6, 28, 50]]];
  for (const [version, want] of cases) assert.deepEqual(alignmentPositions(version), want, `version ${version}`);
  assert.deepEqual([1, 2, 5, 7, 10].map(dataCodewords), [16, 28, 86, 124, 216]);
});

test('data codewords: byte mode header, terminator and alternating pad bytes', () => {
  assert.deepEqual(encodeData([0x41], 1), [0x40, 0x14, 0x10, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec]);
  // Version 10 counts bytes in 16 bits.
  assert.deepEqual(encodeData([0xff], 10).slice(0, 4), [0x40, 0x00, 0x1f, 0xf0]);
});

// An independent reader of a finished symbol: format bits from both copies, unmasking, the reading
// order, de-interleaving, a zero syndrome check of every block and the byte-mode payload.
function readSymbol(modules) {
  const size = modules.length;
  const version = (size - 17) / 4;
  let first = 0;
  for (let i = 0; i <= 5; i += 1) first |= (modules[i][8] ? 1 : 0) << i;
  first |= (modules[7][8] ? 1 : 0) << 6;
  first |= (modules[8][8] ? 1 : 0) << 7;
  first |= (modules[8][7] ? 1 : 0) << 8;
  for (let i = 9; i < 15; i += 1) first |= (modules[8][14 - i] ? 1 : 0) << i;
  let second = 0;
  for (let i = 0; i < 8; i += 1) second |= (modules[8][size - 1 - i] ? 1 : 0) << i;
  for (let i = 8; i < 15; i += 1) second |= (modules[size - 15 + i][8] ? 1 : 0) << i;
  assert.equal(first, second, 'both format copies agree');
  const mask = [...Array(8).keys()].find((m) => formatBits(0, m) === first);
  assert.notEqual(mask, undefined, 'format bits name level M');
  assert.equal(modules[size - 8][8], true, 'dark module');
  // Finder centres and timing patterns.
  for (const [x, y] of [[3, 3], [size - 4, 3], [3, size - 4]]) assert.equal(modules[y][x], true);
  for (let i = 8; i < size - 8; i += 1) {
    assert.equal(modules[6][i], i % 2 === 0, `timing row ${i}`);
    assert.equal(modules[i][6], i % 2 === 0, `timing column ${i}`);
  }
  // Function modules, rebuilt here from the layout rules.
  const fn = Array.from({ length: size }, () => new Array(size).fill(false));
  const mark = (x0, y0, w, h) => {
    for (let y = Math.max(0, y0); y < Math.min(size, y0 + h); y += 1) for (let x = Math.max(0, x0); x < Math.min(size, x0 + w); x += 1) fn[y][x] = true;
  };
  mark(0, 0, 9, 9);
  mark(size - 8, 0, 8, 9);
  mark(0, size - 8, 9, 8);
  mark(6, 0, 1, size);
  mark(0, 6, size, 1);
  const align = alignmentPositions(version);
  const last = align.at(-1);
  for (const ay of align) for (const ax of align) if (!(ax === 6 && (ay === 6 || ay === last)) && !(ay === 6 && ax === last)) mark(ax - 2, ay - 2, 5, 5);
  if (version >= 7) {
    mark(size - 11, 0, 3, 6);
    mark(0, size - 11, 6, 3);
  }
  const bits = [];
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let vert = 0; vert < size; vert += 1) {
      for (let j = 0; j < 2; j += 1) {
        const x = right - j;
        const y = ((right + 1) & 2) === 0 ? size - 1 - vert : vert;
        if (!fn[y][x]) bits.push(modules[y][x] !== maskAt(mask, x, y) ? 1 : 0);
      }
    }
  }
  const codewords = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) codewords.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
  const blocks = [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5][version];
  const ec = [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26][version];
  const total = codewords.length;
  const short = Math.floor(total / blocks);
  const shortCount = blocks - (total % blocks);
  const lengths = [...Array(blocks).keys()].map((b) => short - ec + (b < shortCount ? 0 : 1));
  const data = lengths.map(() => []);
  let k = 0;
  for (let i = 0; i < Math.max(...lengths); i += 1) for (let b = 0; b < blocks; b += 1) if (i < lengths[b]) data[b].push(codewords[k++]);
  const checks = lengths.map(() => []);
  for (let i = 0; i < ec; i += 1) for (let b = 0; b < blocks; b += 1) checks[b].push(codewords[k++]);
  for (let b = 0; b < blocks; b += 1) {
    const word = [...data[b], ...checks[b]];
    for (let r = 0; r < ec; r += 1) {
      let acc = 0;
      for (const c of word) acc = gfMul(acc, gfPow2(r)) ^ c;
      assert.equal(acc, 0, `syndrome ${r} of block ${b}`);
    }
  }
  const stream = data.flat().flatMap((c) => [...bin(c, 8)].map(Number));
  let pos = 0;
  const take = (n) => {
    const v = stream.slice(pos, pos + n).reduce((a, b) => (a << 1) | b, 0);
    pos += n;
    return v;
  };
  assert.equal(take(4), 0b0100, 'byte mode');
  const count = take(version <= 9 ? 8 : 16);
  const bytes = Array.from({ length: count }, () => take(8));
  return { version, mask, text: new TextDecoder().decode(new Uint8Array(bytes)) };
}

test('symbols read back with valid correction in every version and mask', () => {
  const texts = ['https://t.me/OvrimSupportBot', 'a', 'Привет, поддержка! ' + 'x'.repeat(60), 'y'.repeat(150), 'z'.repeat(213)];
  const versions = new Set();
  for (const text of texts) {
    for (let mask = 0; mask < 8; mask += 1) {
      const symbol = encodeQr(text, mask);
      const read = readSymbol(symbol.modules);
      assert.deepEqual(read, { version: symbol.version, mask, text });
      versions.add(symbol.version);
    }
    const chosen = encodeQr(text);
    assert.equal(readSymbol(chosen.modules).text, text);
  }
  assert.ok(versions.has(1) && versions.has(10) && [...versions].some((v) => v >= 7 && v < 10), [...versions].join());
  assert.throws(() => encodeQr('w'.repeat(214)), /too long/);
});

test('the interleaving places block codewords column by column', () => {
  // Version 5-M: two blocks of 43 data codewords.
  const data = Array.from({ length: 86 }, (_, i) => i);
  const out = addCorrection(data, 5);
  assert.deepEqual(out.slice(0, 4), [0, 43, 1, 44]);
  assert.equal(out.length, 134);
  assert.deepEqual(out.slice(86, 88), [reedSolomon(data.slice(0, 43), 24)[0], reedSolomon(data.slice(43), 24)[0]]);
});

test('the SVG draws a quiet zone and escapes its label', () => {
  const svg = qrSvg('https://t.me/x', { size: 148, label: 'chat <"link">' });
  assert.match(svg, /^<svg class="qr" [^>]*viewBox="0 0 29 29" width="148" height="148"/);
  assert.match(svg, /aria-label="chat &lt;&quot;link&quot;&gt;"/);
  assert.match(svg, /<path d="M4 4h1v1h-1z/);
});
