// The page's speed against the native converter:
//
//   node bench.mjs SITE BMCONV
//
// Prints the time from navigation to the page being ready (the worker has
// compiled bmconv.wasm), the time a 1024 x 1024 PNG photo takes to pack under
// /c4 --dither in the page (from the file chosen to the packed bitmap shown,
// and the worker's packing alone), the same command with the native BMCONV on
// one core (taskset -c 0), each the best of five, their ratio, and the size
// of bmconv.wasm.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launch } from './chromium.mjs';
import { photoPng } from './pictures.mjs';
import { serve } from './serve.mjs';

const [site, bmconvArg] = process.argv.slice(2);
const bmconv = resolve(bmconvArg);
const work = mkdtempSync(join(tmpdir(), 'bmconv-bench-'));
const photo = join(work, 'photo.png');
writeFileSync(photo, photoPng(1024, 1024, false));
const best = (times) => Math.min(...times);

const nativeTimes = [];
for (let i = 0; i < 5; i++) {
    const start = process.hrtime.bigint();
    const run = spawnSync('taskset', ['-c', '0', bmconv, '--quiet', '--dither', join(work, 'out.mbm'), '/c4' + photo]);
    if (run.status !== 0) throw new Error('BMCONV failed: ' + run.stderr);
    nativeTimes.push(Number(process.hrtime.bigint() - start) / 1e6);
}

const server = await serve(site);
const browser = await launch(join(work, 'profile'));
const readyTimes = [], pageTimes = [], workerTimes = [];
try {
    const page = await browser.newPage();
    for (let i = 0; i < 5; i++) {
        await page.goto(server.origin + '/?' + i, { waitUntil: 'load' });
        await page.waitForFunction(() => document.body.dataset.state === 'ready');
        readyTimes.push(await page.evaluate(() => performance.now()));
    }
    await page.evaluate(() => {
        document.querySelector('#depth').value = '/c4';
        document.querySelector('#dither').checked = true;
    });
    for (let i = 0; i < 5; i++) {
        await page.evaluate(() => { document.body.dataset.state = 'busy'; });
        const start = await page.evaluate(() => performance.now());
        // The first time the file is chosen; then the same file is packed again.
        if (i === 0) await (await page.$('#source')).uploadFile(photo);
        else await page.evaluate(() => document.querySelector('#dither').dispatchEvent(new Event('change')));
        await page.waitForFunction(() => document.body.dataset.state !== 'busy', { timeout: 120000 });
        if (await page.$eval('body', (b) => b.dataset.state) !== 'ready')
            throw new Error(await page.$eval('#message', (e) => e.textContent));
        pageTimes.push(await page.evaluate(() => performance.now()) - start);
        // The packing alone, in the worker, as the page asks for it.
        workerTimes.push(await page.evaluate(async () => {
            const t = performance.now();
            await ask({ op: 'pack', bytes: source.bytes.slice(0).buffer, ...options() });  // eslint-disable-line no-undef
            return performance.now() - t;
        }));
    }
} finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
}
const native = best(nativeTimes), inPage = best(pageTimes), inWorker = best(workerTimes);
console.log(`page ready: ${best(readyTimes).toFixed(0)} ms`);
console.log(`1024x1024 PNG photo, /c4 --dither: native BMCONV on one core ${native.toFixed(0)} ms, ` +
            `page ${inPage.toFixed(0)} ms (${(inPage / native).toFixed(2)} x native), ` +
            `worker's packing ${inWorker.toFixed(0)} ms (${(inWorker / native).toFixed(2)} x native)`);
console.log(`bmconv.wasm: ${statSync(join(site, 'bmconv.wasm')).size} bytes`);
