// Peer side of bench_ads_match: @ghostery/adblocker over the same lists and requests.
// Usage: node ghostery_match.mjs <easylist> <easyprivacy> <requests.json>
// Prints one line: "peer <median us> <p99 us> <parse ms> <blocked> <requests>".
// The requests are built before the clock starts, as bench_ads_match builds its own: only the
// match is timed. Types map as on our side: what neither engine tells apart is "other".
import { readFileSync } from 'node:fs';
import { FiltersEngine, Request } from '@ghostery/adblocker';

const [easylist, easyprivacy, requestsPath] = process.argv.slice(2);
const lists = readFileSync(easylist, 'utf8') + '\n' + readFileSync(easyprivacy, 'utf8');
const t0 = process.hrtime.bigint();
const engine = FiltersEngine.parse(lists);
const parseMs = Number(process.hrtime.bigint() - t0) / 1e6;

const types = {
  script: 'script',
  image: 'image',
  stylesheet: 'stylesheet',
  xhr: 'xmlhttprequest',
  fetch: 'xmlhttprequest',
  subdocument: 'sub_frame',
};
const requests = JSON.parse(readFileSync(requestsPath, 'utf8'))
  .filter((r) => r.url !== 'http://' && r.url !== 'https://')
  .map((r) => Request.fromRawDetails({ url: r.url, sourceUrl: r.sourceUrl, type: types[r.type] || 'other' }));

const run = () => {
  const times = new Float64Array(requests.length);
  let blocked = 0;
  for (let i = 0; i < requests.length; i++) {
    const s = process.hrtime.bigint();
    const { match } = engine.match(requests[i]);
    times[i] = Number(process.hrtime.bigint() - s) / 1e3;
    if (match) blocked++;
  }
  return { times, blocked };
};
for (let w = 0; w < 3; w++) run();
const { times, blocked } = run();
times.sort();
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`peer ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)} ${parseMs.toFixed(1)} ${blocked} ${requests.length}`);
