// Benchmark: reading a pasted credentials text as the 文本粘贴 tab does (lines split on
// their own separators, quotes checked, the rows built), under node. The claim is linear
// time: a 10 MB paste costs at most 1.5 times per megabyte what a 2.5 MB paste costs, as
// 200,000 short lines and as one long line alike. Sizes alternate within each round;
// min/median/max of five rounds.
//
//   node bench/page/credentials_paste.mjs
import { median } from './env.mjs';
import { Verdict } from './verdict.mjs';
import { parseImportRows, splitPasted } from '../../web/src/lib/credentials.js';

const ROUNDS = 5;
const lines = (n) => Array.from({ length: n }, (_, i) => `${13800000000 + i}\t"pw,${i}"\t客户${i}号商行,东区区域`).join('\n');
const longLine = (n) => `L1,"p,1",${'甲'.repeat(n)}`;
const shapes = {
  'short lines': { small: lines(50000), large: lines(200000) },
  'one long line': { small: longLine(875000), large: longLine(3500000) },
};
const mb = (s) => Buffer.byteLength(s) / (1 << 20);

const verdict = new Verdict();
for (const [shape, { small, large }] of Object.entries(shapes)) {
  const per = { small: [], large: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const [side, text] of round % 2 ? [['large', large], ['small', small]] : [['small', small], ['large', large]]) {
      const t0 = performance.now();
      const rows = parseImportRows(splitPasted(text));
      const ms = performance.now() - t0;
      if (rows.length === 0) verdict.fail(`${shape} ${side}: no rows read`);
      per[side].push(ms / mb(text));
    }
  }
  const figures = (xs) => ({ min: +Math.min(...xs).toFixed(1), median: +median(xs).toFixed(1), max: +Math.max(...xs).toFixed(1) });
  console.log(JSON.stringify({ shape, small_mb: +mb(small).toFixed(1), large_mb: +mb(large).toFixed(1),
    small_ms_per_mb: figures(per.small), large_ms_per_mb: figures(per.large) }));
  verdict.goal(median(per.large) <= 1.5 * median(per.small), `${shape}: 10 MB costs at most 1.5x per MB what 2.5 MB costs`);
}
process.exitCode = verdict.exitCode();
